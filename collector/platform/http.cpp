/*
 * Sends HTTP requests through one reused curl handle per client and collects each answer in
 * memory, up to the request's size limit. Do checks the URL, takes the client's lock, sets the
 * options and runs the transfer, during which curl calls back for headers, body, upload data and
 * progress. These callbacks share one Exchange on Do's stack, where they also note why they
 * stopped a transfer, as curl's own code does not tell. Do then reads those notes to choose
 * between a full answer, a cut one, an answer with a read error, and a plain error.
 */
#include "collector/platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"

namespace platform {

namespace {

// scheme://host[:port] of a URL that curl accepted; the path and query stay
// out of error texts (a webhook path carries the account's key).
struct ParsedUrl {
  std::string Origin;
};

base::Result<ParsedUrl> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return base::Fail("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  ParsedUrl out;
  bool ok = rc == CURLUE_OK;
  if (ok) {
    std::string s = base::LowerASCII(scheme);
    ok = s == "http" || s == "https";
    out.Origin = s + "://" + host;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) out.Origin += std::string(":") + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (!ok)
    return base::Fail(base::Sprintf("invalid URL %q", url.substr(0, url.find('?'))), base::ErrorKind::Parse);
  return out;
}

void globalInit() {
  // Global setup has to happen once, before the first handle, even when several threads create
  // clients at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of a single transfer. It borrows the request, and curl holds a plain pointer to it, so
// both must live until curl_easy_perform returns.
struct Exchange {
  const HttpRequest* Request = nullptr;
  HttpResponse Response;
  bool HeadersDone = false;
  bool StoppedAtCap = false;
  std::optional<base::Error> BodyError;
  // The answer's bytes so far (headers and body), and the stall window's
  // start and count.
  size_t Received = 0;
  std::chrono::steady_clock::time_point WindowStart{};
  size_t WindowStartBytes = 0;
  bool Stalled = false;
};

void noteReceived(Exchange* ex, size_t n) {
  // The stall clock starts with the first byte of the answer, so a server that is slow to begin is
  // not counted as stalled; the overall timeout covers that.
  if (ex->Received == 0) ex->WindowStart = std::chrono::steady_clock::now();
  ex->Received += n;
}

// Progress callback: ends an answer that has begun but no longer comes.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->Received == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  // Windows follow one another rather than slide. With 10 s and 1000 bytes: if 1200 bytes are in
  // after 10 s, a new window starts at 1200; if the total is 1900 at 20 s, only 700 came and the
  // transfer is aborted.
  if (now - ex->WindowStart < ex->Request->StallWindow) return 0;
  if (ex->Received - ex->WindowStartBytes < ex->Request->StallBytes) {
    ex->Stalled = true;
    return 1;  // aborts the transfer
  }
  ex->WindowStart = now;
  ex->WindowStartBytes = ex->Received;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  noteReceived(ex, n);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 100 Continue, say): forget the last.
    ex->Response.Headers.clear();
    ex->HeadersDone = false;
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. This
    // also works for "HTTP/2 200", which has no reason text.
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      ex->Response.Status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  const std::string trimmed = base::TrimSpace(line);
  if (trimmed.empty()) {
    // The blank line closes a header block, but a 1xx block is only interim, so the final answer's
    // headers are still to come.
    if (ex->Response.Status >= 200) ex->HeadersDone = true;
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    ex->Response.Headers.emplace_back(base::LowerASCII(base::TrimSpace(trimmed.substr(0, colon))),
                                      base::TrimSpace(trimmed.substr(colon + 1)));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  noteReceived(ex, n);
  size_t cap = ex->Request->MaxResponseBytes;
  // The min keeps the unsigned subtraction from wrapping. With a cap of 100, 90 bytes stored and
  // 25 arriving, 10 are kept and the answer is marked truncated; exactly 10 arriving would fit
  // without the mark.
  size_t room = cap - std::min(cap, ex->Response.Body.size());
  if (n <= room) {
    ex->Response.Body.append(data, n);
    return n;
  }
  ex->Response.Body.append(data, room);
  ex->Response.Truncated = true;
  ex->StoppedAtCap = true;
  return 0;  // short count: curl stops reading here
}

size_t onRead(char* buf, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  auto got = ex->Request->BodySource(std::span<char>(buf, size * count));
  // curl can only be told to abort, so the real error is kept in the exchange for Do to report.
  if (!got) {
    ex->BodyError = got.error();
    return CURL_READFUNC_ABORT;
  }
  // A source's count is cut to the buffer's size, so curl never reads past it. Zero means the end
  // of the body.
  return std::min(*got, size * count);
}

struct MemoryBody {
  const std::string* Data;
  size_t Offset = 0;
};

// Hands out the string piece by piece; once the offset reaches its end, the count is 0, which
// tells curl the body is complete.
size_t onReadMemory(char* buf, size_t size, size_t count, void* user) {
  auto* body = static_cast<MemoryBody*>(user);
  size_t n = std::min(size * count, body->Data->size() - body->Offset);
  std::copy_n(body->Data->data() + body->Offset, n, buf);
  body->Offset += n;
  return n;
}

}  // namespace

// The stream is held by reference and must outlive the reader. The last, short read sets the eof
// and fail bits but not bad, so its bytes are still delivered; the read after it returns 0 and
// ends the body.
BodyReader StreamBody(std::istream& in) {
  return [&in](std::span<char> buf) -> base::Result<size_t> {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return base::Fail("read request body: I/O error");
    return static_cast<size_t>(in.gcount());
  };
}

// Ignores case and returns the first match. A missing header and one with an empty value both give
// "".
std::string HttpResponse::Header(std::string_view name) const {
  std::string key = base::LowerASCII(name);
  for (const auto& [k, v] : Headers) {
    if (k == key) return v;
  }
  return "";
}

// The mutex guards the handle, which must not be used by two threads at once. Timeout is set in
// the constructor and only read afterwards, so it needs no lock.
struct HttpClient::Impl {
  std::mutex Mu;
  CURL* Handle = nullptr;
  std::chrono::milliseconds Timeout;
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->Timeout = timeout;
  // This may yield null; a constructor has no result to report it with, so Do checks for it.
  impl_->Handle = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (impl_->Handle) curl_easy_cleanup(impl_->Handle);
}

std::chrono::milliseconds HttpClient::Timeout() const {
  return impl_->Timeout;
}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  ASSIGN_OR_RETURN(ParsedUrl url, parseUrl(request.Url));
  std::string method = request.Method.empty() ? "GET" : request.Method;
  std::string where = method + " " + url.Origin;

  // Held until the answer is complete, so calls on the same client run one after another.
  std::lock_guard lock(impl_->Mu);
  CURL* h = impl_->Handle;
  if (h == nullptr) return base::Fail(where + ": could not set up the HTTP client", base::ErrorKind::Network);
  // Reset drops the last request's options but keeps the connection cache.
  curl_easy_reset(h);

  Exchange ex;
  ex.Request = &request;
  MemoryBody memory{&request.Body};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, connecting and body included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->Timeout.count()));
  // A redirect is handed to the caller as an ordinary 3xx answer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#if defined(_WIN32)
  // Trust what Windows trusts (its certificate store), as browsers there do.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (request.StallWindow.count() > 0) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    // curl leaves the progress callback uncalled unless this is switched off; a window of zero
    // thus means no stall check.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const bool streamed = static_cast<bool>(request.BodySource);
  const curl_off_t length = streamed ? request.BodyLength : static_cast<curl_off_t>(request.Body.size());
  // POST, PUT and PATCH count as having a body even when it is empty, so that a length of 0 is
  // announced.
  const bool with_body =
      streamed || !request.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (streamed) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  } else {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onReadMemory);
    curl_easy_setopt(h, CURLOPT_READDATA, &memory);
  }
  // A GET that carries a body falls through to the upload branch, which then sets the method name
  // back to GET.
  if (method == "GET" && !with_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // No POST fields are set, so curl fetches the body through the read callback chosen above.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, length);
  } else if (with_body) {
    // Upload mode makes the request a PUT; for others, such as PATCH, only the method word is
    // replaced.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, length);
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.Headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  // curl does not copy the list, so it has to live through the transfer. The error buffer is
  // detached next because it is on this stack while the handle lives on.
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  // Stopping at the size limit makes curl report a write error, but it was intended: the caller
  // gets the answer with Truncated set.
  if (rc == CURLE_WRITE_ERROR && ex.StoppedAtCap) rc = CURLE_OK;
  // An HTTP status such as 404 or 500 also ends up here; only transport problems become errors.
  if (rc == CURLE_OK) return std::move(ex.Response);
  if (ex.BodyError) {
    return base::Fail(
        base::Error::WithCause(where + " request body: " + ex.BodyError->Message(), *ex.BodyError));
  }

  std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  // Tested before the general cases, because curl would call this an abort by callback. The part
  // received so far is dropped.
  if (ex.Stalled) {
    return base::Fail(base::Sprintf("%s: the answer stalled (less than %d bytes in %d ms)", where,
                                    request.StallBytes, request.StallWindow.count()),
                      base::ErrorKind::Timeout);
  }
  base::ErrorKind kind = base::ErrorKind::Network;
  if (rc == CURLE_OPERATION_TIMEDOUT) kind = base::ErrorKind::Timeout;
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) kind = base::ErrorKind::Parse;
  base::Error err = base::Error::New(where + ": " + detail, kind);
  // Attaches a shared cause to the common failures, so callers can tell them apart without parsing
  // the text.
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
#if LIBCURL_VERSION_NUM < 0x073e00
    case CURLE_SSL_CACERT:
#endif
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      err = base::Error::WithCause(err.Message(), ErrUntrustedCertificate());
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      err = base::Error::WithCause(err.Message(), ErrNameNotResolved());
      break;
    case CURLE_COULDNT_CONNECT:
      err = base::Error::WithCause(err.Message(), ErrConnectionRefused());
      break;
    default:
      break;
  }
  // Once the final headers are in, a broken body is not a failed call: the caller gets status,
  // headers and the bytes so far, with the error in ReadError.
  if (ex.HeadersDone) {
    ex.Response.ReadError = err;
    return std::move(ex.Response);
  }
  return base::Fail(err);
}

// This and the two below build their error on first use and return the same object each time, so
// the reference stays valid and no start-up order matters.
const base::Error& ErrUntrustedCertificate() {
  static const base::Error e = base::Error::New("untrusted certificate", base::ErrorKind::Network);
  return e;
}

const base::Error& ErrNameNotResolved() {
  static const base::Error e = base::Error::New("name not resolved", base::ErrorKind::Network);
  return e;
}

const base::Error& ErrConnectionRefused() {
  static const base::Error e = base::Error::New("connection refused", base::ErrorKind::Network);
  return e;
}

}  // namespace platform
