// The knowledge base's bundle version, read from "/health".
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "collector/direct/direct.hpp"
#include "collector/platform/http.hpp"

namespace collector {

// Works out retry delays and reads a knowledge base's bundle version over HTTP; the two functions
// share no state. The delay doubles per failure from a base fixed at the first call. The version
// comes back with a flag that separates a usable answer from a failed one.
int64_t BackoffSeconds(int64_t failures) {
  // OSTREL_RETRY_BASE_SEC shortens the first step for tests.
  static const int64_t base = [] {
    const char* env = std::getenv("OSTREL_RETRY_BASE_SEC");
    const long v = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return v > 0 ? static_cast<int64_t>(v) : int64_t{30};
  }();
  int64_t s = base;
  // Stopping at the cap also prevents overflow; from 30, seven failures give 1920 and eight give
  // 3840, cut to 3600.
  for (int64_t i = 1; i < failures && s < 3600; ++i) s *= 2;
  return std::min<int64_t>(s, 3600);
}

std::pair<std::string, bool> FetchBundleVersion(const std::string& base_url, bool* reachable) {
  std::string url = base_url;
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/health";
  platform::HttpClient client(std::chrono::seconds(5));
  platform::HttpRequest req;
  req.url = url;
  req.max_response_bytes = 4096;
  auto resp = client.Do(req);
  // Set before any early return: a 404 counts as reachable, a 503 or failed request does not.
  if (reachable != nullptr) *reachable = resp && resp->status < 500;
  if (!resp) return {"", false};
  // The status is not examined: any JSON object answer counts.
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded()) return {"", false};
  if (doc.is_null()) return {"", true};
  if (!doc.is_object()) return {"", false};
  auto it = doc.find("bundle_version");
  // An absent or null version is still a valid answer: empty string, true.
  if (it == doc.end() || it->is_null()) return {"", true};
  if (!it->is_string()) return {"", false};
  return {it->get<std::string>(), true};
}

}  // namespace collector
