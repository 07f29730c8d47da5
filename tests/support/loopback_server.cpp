/*
 * Runs an httplib server on a background thread and sends requests of the routed methods through
 * Serve, which logs each one and then picks its handler. One mutex guards both the route list and
 * the log, since a test adds routes and reads the log while server threads use them. The
 * constructor returns only once the server is running, so a test can connect at once.
 */
#include "tests/support/loopback_server.hpp"

#include <chrono>
#include <regex>
#include <stdexcept>

namespace testing_support {

std::string LoopbackServer::Seen::Header(const std::string& name) const {
  // httplib keeps header names case-insensitively.
  auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

LoopbackServer::LoopbackServer() {
  // Every method is routed to one place, set before the server runs, so a
  // test may add handlers while requests are being served.
  auto any = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server_.Get(".*", any);
  server_.Post(".*", any);
  server_.Put(".*", any);
  server_.Patch(".*", any);
  server_.Delete(".*", any);
  server_.Options(".*", any);
  // Binding comes before the thread starts, so port_ is set before another thread can use it.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  Stop();
}

void LoopbackServer::Stop() {
  // After a first Stop() the thread is no longer joinable, so the destructor's call does nothing.
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

void LoopbackServer::On(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back({method, pattern, std::move(handler)});
}

std::string LoopbackServer::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::Url(const std::string& path) const {
  return "http://" + Address() + path;
}

std::vector<LoopbackServer::Seen> LoopbackServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<LoopbackServer::Seen> LoopbackServer::Requests(const std::string& pattern) const {
  const std::regex re(pattern);
  std::vector<Seen> out;
  // Requests() returns a copy, so moving entries out leaves the log whole.
  for (Seen& s : Requests()) {
    if (std::regex_match(s.Path, re)) out.push_back(std::move(s));
  }
  return out;
}

void LoopbackServer::ClearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

void LoopbackServer::Serve(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so a request that ends in 404 is recorded too.
    seen_.push_back({req.method, req.path, req.body, req.headers, req.remote_port});
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      // httplib passes HEAD requests to the Get handlers, so they look for a GET route here.
      if (it->Method == (req.method == "HEAD" ? "GET" : req.method) &&
          std::regex_match(req.path, std::regex(it->Pattern))) {
        // Copied so that it can run after the lock is released; a handler may then call On() or
        // Requests() without deadlock.
        handler = it->Respond;
        break;
      }
    }
  }
  if (!handler) {
    res.status = 404;
    return;
  }
  handler(req, res);
}

}  // namespace testing_support
