// The knowledge-base webhook protocol: trigger URLs, JSON posts with the
// API-key header, page names and the per-account record.
#include <chrono>

#include "collector/base/json.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/direct/direct.hpp"
#include "collector/platform/http.hpp"

namespace collector {
namespace {

constexpr size_t kPostAnswerCap = 1024;

// One client for every webhook post of the process, so connections are reused.
platform::HttpClient& webhookClient() {
  static platform::HttpClient client(std::chrono::seconds(300));
  return client;
}

}  // namespace

std::string DirectConfig::triggerURL(const std::string& workflow) const {
  return base::Sprintf("%s/webhooks/named/%s/%s/trigger", CypherURL, Namespace, workflow);
}

std::string MaskedTriggerURL(const DirectConfig& config, const std::string& workflow) {
  DirectConfig shown;
  shown.CypherURL = config.CypherURL;
  shown.Namespace = config.Namespace.empty() ? "" : "***";
  return shown.triggerURL(workflow);
}

DirectConfig::PostResult DirectConfig::postJSON(const std::string& url,
                                                const std::map<std::string, std::string>& body) const {
  base::JsonWriter w(0);
  w.BeginObject();
  for (const auto& [k, v] : body) w.Field(k, v);
  w.EndObject();

  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"X-Ostrel-API-Key", APIKey}};
  req.body = w.Take();
  req.max_response_bytes = kPostAnswerCap;
  auto resp = webhookClient().Do(req);
  PostResult out;
  if (!resp) {
    out.error = resp.error();
    return out;
  }
  out.status = resp->status;
  out.text = resp->body;
  if (out.status < 200 || out.status > 299) {
    out.error = base::Error::New(base::Sprintf("HTTP %d：%s", out.status, base::TrimSpace(out.text)));
  }
  return out;
}

DirectConfig DirectConfig::makeAccountSubConfig(const AccountConfig& a) const {
  DirectConfig sub = *this;
  sub.Accounts.clear();
  sub.CypherURL = a.CypherURL;
  if (!sub.CypherURL.empty() && sub.CypherURL.back() == '/') sub.CypherURL.pop_back();
  sub.Namespace = a.Namespace;
  sub.APIKey = a.APIKey.empty() ? a.Namespace : a.APIKey;
  sub.Email = a.Email;
  sub.InstanceName = a.InstanceName;
  sub.WatchFolder.clear();
  sub.WatchFolders = a.WatchFolders;
  sub.Libraries = a.Libraries;
  if (sub.Library.empty()) sub.Library = kDefaultLibrary;
  if (!base::IsBlank(a.Extractor)) sub.Extractor = a.Extractor;
  if (!base::IsBlank(a.GeminiAPIKey)) sub.GeminiAPIKey = a.GeminiAPIKey;
  if (!base::IsBlank(a.LLMModel)) sub.LLMModel = a.LLMModel;
  return sub;
}

}  // namespace collector
