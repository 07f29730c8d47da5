// An HTTP server on 127.0.0.1 (a free port) for the length of one test. It
// records every request and answers with the handler a test set for the
// request's method and path; a request no handler matches gets a 404.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // One request as it arrived.
  struct Seen {
    std::string Method;
    std::string Path;
    std::string Body;
    httplib::Headers Headers;
    int RemotePort = 0;
    // First header of that name (any case), or empty text.
    std::string Header(const std::string& name) const;
  };

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Answers `method` requests whose whole path matches the regular
  // expression `pattern`; the handler set last wins. Handlers run on the
  // server's threads, several at once.
  void On(const std::string& method, const std::string& pattern, Handler handler);
  void Get(const std::string& pattern, Handler handler) { On("GET", pattern, std::move(handler)); }
  void Post(const std::string& pattern, Handler handler) { On("POST", pattern, std::move(handler)); }
  void Put(const std::string& pattern, Handler handler) { On("PUT", pattern, std::move(handler)); }

  int Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Address() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path = "") const;

  // Every request so far, in the order they arrived.
  std::vector<Seen> Requests() const;
  // Those whose path matches the regular expression `pattern`.
  std::vector<Seen> Requests(const std::string& pattern) const;
  void ClearRequests();

  // Stops listening (the destructor does it too); the port is then closed.
  void Stop();

 private:
  struct Route {
    std::string Method;
    std::string Pattern;
    Handler Respond;
  };
  void Serve(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<Seen> seen_;
};

}  // namespace testing_support
