// The knowledge base's bundle version, read from "/health".
#include <nlohmann/json.hpp>

#include <chrono>

#include "collector/direct/direct.hpp"
#include "collector/platform/http.hpp"

namespace collector {

std::pair<std::string, bool> FetchBundleVersion(const std::string& base_url) {
  std::string url = base_url;
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/health";
  platform::HttpClient client(std::chrono::seconds(5));
  platform::HttpRequest req;
  req.url = url;
  req.max_response_bytes = 4096;
  auto resp = client.Do(req);
  if (!resp) return {"", false};
  // The status is not examined: any JSON object answer counts.
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded()) return {"", false};
  if (doc.is_null()) return {"", true};
  if (!doc.is_object()) return {"", false};
  auto it = doc.find("bundle_version");
  if (it == doc.end() || it->is_null()) return {"", true};
  if (!it->is_string()) return {"", false};
  return {it->get<std::string>(), true};
}

}  // namespace collector
