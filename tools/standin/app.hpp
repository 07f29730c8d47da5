// The stand-in's shared state and the routes every listener serves.
#pragma once

#include <httplib.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "tools/standin/faults.hpp"
#include "tools/standin/options.hpp"
#include "tools/standin/state.hpp"

namespace standin {

struct App {
  explicit App(Options o);

  Options Opts;
  State Store;
  Faults Injected;
  int MainPort = 0;
  // The port each account is served on, in the order of opts.accounts.
  std::vector<int> AccountPorts;
  std::set<std::string> GeminiKeys;  // empty: any non-empty key
  std::atomic<bool> StopRequested{false};

  std::string BaseURL(int port) const;
  std::string CypherURL(size_t account) const;
  // Index into opts.accounts, or -1.
  int AccountByNamespace(const std::string& ns) const;
  int AccountByEmail(const std::string& email) const;
  int AccountOwningPort(int port) const;
  // Ports, base URL and accounts, as a JSON object.
  std::string InfoJson() const;
};

// Registers every route (services, admin, pages for people) on `server`.
void Mount(httplib::Server& server, App& app);

// Pages for people: "/" and the views under "/ui/".
void ServeIndexPage(App& app, httplib::Response& res);
void ServePageView(App& app, const httplib::Request& req, httplib::Response& res);
std::string HtmlEscape(const std::string& text);

// Admin endpoints under "/_admin/"; returns false when the path is not one.
bool ServeAdmin(App& app, const httplib::Request& req, httplib::Response& res);

void SendJson(httplib::Response& res, int status, const std::string& json);

}  // namespace standin
