// HTTP(S) client on libcurl: one client per use, with its own time-out for
// the whole exchange (connection, request, response headers and body), idle
// connections kept for reuse, certificate checks on, proxies taken from the
// environment (http_proxy, https_proxy, no_proxy), redirects not followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/base/error.hpp"

namespace platform {

// Supplies a streamed request body: fills the front of `buf` and returns the
// number of bytes written there (0 only when the data has run out), or an
// error, which aborts the request.
using BodyReader = std::function<base::Result<size_t>(std::span<char> buf)>;

// A BodyReader over an open stream (e.g. a std::ifstream of the file to
// upload), which must outlive the request.
BodyReader StreamBody(std::istream& in);

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The body. POST, PUT and PATCH always send one (Content-Length: 0 when
  // empty); other methods only when it is not empty.
  std::string Body;
  // A streamed body of exactly body_length bytes, read while sending; used
  // instead of `body` when set, so a large file is never held in memory.
  BodyReader BodySource;
  int64_t BodyLength = 0;
  // At most this many bytes of the response body are kept; the transfer stops
  // there and the response is marked truncated.
  size_t MaxResponseBytes = 1 << 20;
  // Once the answer has begun, at least StallBytes more of it (or its end)
  // must arrive within every StallWindow; otherwise the exchange fails with
  // kind Timeout, as if no answer had come. A zero window sets no limit.
  // A service that trickles its answer is given up on in seconds instead
  // of being waited for until the time-out.
  std::chrono::milliseconds StallWindow{0};
  size_t StallBytes = 0;
};

struct HttpResponse {
  int Status = 0;
  // Header names lower-cased, in the order received.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;        // at most max_response_bytes
  bool Truncated = false;  // the body went on past the cap; the rest was not read
  // The body broke off (connection lost, time-out) after the headers had
  // arrived: `body` holds what came before. Callers that only need a
  // prefix of the body may ignore it.
  std::optional<base::Error> ReadError;

  // First header of that name (any case), or empty text.
  std::string Header(std::string_view name) const;
};

// Thread safety: Do may be called from several threads; the calls are
// served one after another (one exchange at a time per client). Use one
// client per thread where exchanges must run side by side.
// Causes an HTTP failure wraps where the exchange failed for one of these
// reasons (recognise them with Error::Is): the server's certificate is not
// trusted, its name does not resolve, it refused the connection.
const base::Error& ErrUntrustedCertificate();
const base::Error& ErrNameNotResolved();
const base::Error& ErrConnectionRefused();

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the response, whatever its status. Errors:
  // kind Parse when the request cannot be built (malformed URL, a scheme
  // other than http or https); kind Timeout when the time-out passed before
  // the response headers arrived; kind Network for any other failure to
  // reach or talk to the server; a BodyReader's own error. Error texts name
  // the method and the server (scheme, host and port) but never the URL's
  // path or query, which may carry a secret.
  base::Result<HttpResponse> Do(const HttpRequest& request);

  std::chrono::milliseconds Timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
