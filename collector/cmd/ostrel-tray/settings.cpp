/*
 * Supplies the install page, the host prefixes and the portal's scheme. The first two kinds come
 * from an environment variable, else from a macro that the build may define beforehand. The scheme
 * is https unless the environment asks for http and the host is a loopback one. The environment is
 * read on each call.
 */
#include "collector/cmd/ostrel-tray/settings.hpp"

#include <cstdlib>

#ifndef OSTREL_TRAY_INSTALL_PAGE
#define OSTREL_TRAY_INSTALL_PAGE "https://ostrel.dev/install"
#endif
#ifndef OSTREL_TRAY_WEB_PREFIX
#define OSTREL_TRAY_WEB_PREFIX "app."
#endif
#ifndef OSTREL_TRAY_EXECUTOR_PREFIX
#define OSTREL_TRAY_EXECUTOR_PREFIX "executor."
#endif

namespace tray {
namespace {

// An empty variable counts as unset, so the environment cannot blank a prefix.
std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// "[::1]:8080" gives "::1" and "localhost:80" gives "localhost". An IPv6 host must come in
// brackets, since its last colon would otherwise be taken for the port's.
std::string hostWithoutPort(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

// 127.x.y.z written as a dotted IPv4 literal (not a name such as 127.example.com).
bool isLoopbackIPv4(const std::string& h) {
  if (h.rfind("127.", 0) != 0) return false;
  int parts = 1, digits = 0;
  for (char c : h) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  // The loop checks a part when its dot comes, so the last one is checked here: "127.1" and
  // "127.0.0." both fail.
  return parts == 4 && digits > 0 && digits <= 3;
}

}  // namespace

std::string InstallPageURL() {
  return env("OSTREL_INSTALL_PAGE_URL", OSTREL_TRAY_INSTALL_PAGE);
}
std::string WebHostPrefix() {
  return env("OSTREL_PORTAL_WEB_PREFIX", OSTREL_TRAY_WEB_PREFIX);
}
std::string ExecutorHostPrefix() {
  return env("OSTREL_PORTAL_EXECUTOR_PREFIX", OSTREL_TRAY_EXECUTOR_PREFIX);
}

std::string PortalScheme(const std::string& host) {
  // Plain HTTP would send the password in the clear: only for a portal
  // stand-in on this very machine.
  const char* v = std::getenv("OSTREL_PORTAL_SCHEME");
  // Only the exact value "http" asks for plain HTTP.
  if (v == nullptr || std::string(v) != "http") return "https";
  std::string h = hostWithoutPort(host);
  bool loopback = h == "localhost" || h == "::1" || isLoopbackIPv4(h);
  return loopback ? "http" : "https";
}

}  // namespace tray
