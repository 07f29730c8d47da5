#include "collector/direct/knowledge_base.hpp"

#include <nlohmann/json.hpp>

#include "collector/base/control_chars.hpp"
#include "collector/base/json.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/utf8.hpp"
#include "collector/direct/delivery_words.hpp"

namespace collector {
namespace {

constexpr size_t kPostAnswerCap = 1024;
constexpr size_t kHealthAnswerCap = 4096;

std::string triggerURLOf(const std::string& base_url, const std::string& ns, const std::string& workflow) {
  return base::Sprintf("%s/webhooks/named/%s/%s/trigger", base_url, ns, workflow);
}

}  // namespace

std::string TriggerURL(const DirectConfig& account, const std::string& workflow) {
  return triggerURLOf(account.CypherURL, account.Namespace, workflow);
}

std::string MaskedTriggerURL(const DirectConfig& account, const std::string& workflow) {
  return triggerURLOf(account.CypherURL, account.Namespace.empty() ? "" : "***", workflow);
}

KnowledgeBase::KnowledgeBase() : KnowledgeBase(std::chrono::seconds(300), std::chrono::seconds(5)) {}

KnowledgeBase::KnowledgeBase(std::chrono::milliseconds post_timeout, std::chrono::milliseconds health_timeout)
    : client_(post_timeout), health_timeout_(health_timeout) {}

KnowledgeBase::PostResult KnowledgeBase::Post(const DirectConfig& account, const std::string& workflow,
                                              const std::map<std::string, std::string>& body) {
  base::JsonWriter w(0);
  w.BeginObject();
  for (const auto& [k, v] : body) w.Field(k, v);
  w.EndObject();

  platform::HttpRequest req;
  req.Method = "POST";
  req.Url = TriggerURL(account, workflow);
  req.Headers = {{"Content-Type", "application/json"}, {"X-Ostrel-API-Key", account.APIKey}};
  req.Body = w.Take();
  req.MaxResponseBytes = kPostAnswerCap;
  // The workflow may take minutes before it answers, but an answer that has
  // begun comes at once: one that trickles is no answer.
  req.StallWindow = std::chrono::seconds(10);
  req.StallBytes = 64;
  auto resp = client_.Do(req);
  PostResult out;
  if (!resp) {
    out.Error = base::Error::WithCause(PlainDeliveryError(0, resp.error()), resp.error());
    return out;
  }
  out.Status = resp->Status;
  out.Text = resp->Body;
  if (out.Status < 200 || out.Status > 299) {
    base::Error answer =
        base::Error::New(base::Sprintf("HTTP %d：%s", out.Status, base::TrimSpace(out.Text)));
    out.Error = base::Error::WithCause(PlainDeliveryError(out.Status, answer), answer);
  }
  return out;
}

KnowledgeBase::Health KnowledgeBase::CheckHealth(const std::string& base_url) const {
  std::string url = base_url;
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/health";
  // A client of its own: a health check never waits behind a long post.
  platform::HttpClient client(health_timeout_);
  platform::HttpRequest req;
  req.Url = url;
  req.MaxResponseBytes = kHealthAnswerCap;
  auto resp = client.Do(req);
  Health out;
  out.Reachable = resp && resp->Status < 500;
  if (!resp) {
    out.Problem = PlainDeliveryError(0, resp.error());
    return out;
  }
  if (!out.Reachable) out.Problem = base::Sprintf("知識庫暫時無法服務（HTTP %d）", resp->Status);
  // The status is not examined: any JSON object answer counts.
  auto doc = nlohmann::json::parse(resp->Body, nullptr, false);
  if (doc.is_discarded()) return out;
  out.VersionOk = doc.is_null() || doc.is_object();
  if (!doc.is_object()) return out;
  auto it = doc.find("bundle_version");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_string()) {
    out.VersionOk = false;
    return out;
  }
  // Shown in the tray and written to status.json: no control characters
  // or terminal sequences, and no more than a version's length.
  out.BundleVersion = base::TruncateRunes(base::StripControlChars(it->get<std::string>(), false), 64);
  return out;
}

}  // namespace collector
