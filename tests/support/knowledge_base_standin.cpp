/*
 * Answers health checks, workflow triggers and model calls over a local HTTP server, so tests can
 * run a client against it. The handlers read the health status and the refused paths under the
 * mutex that the setters also take, so a test may change either between requests. What the client
 * sent is read back afterwards from the server's list of requests.
 */
#include "tests/support/knowledge_base_standin.hpp"

#include <cstdlib>
#include <regex>

namespace testing_support {
namespace {

// Shared by the route and Posts so both accept the same paths. The group captures the workflow's
// name, a single path segment.
const char* kWorkflowPath = R"(/webhooks/named/ns/([^/]+)/trigger)";

}  // namespace

KnowledgeBaseStandin::KnowledgeBaseStandin() {
  Server.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.status = health_status_;
    res.set_content(R"({"bundle_version":"v9"})", "application/json");
  });
  Server.Post(kWorkflowPath, [this](const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is no object
    // and so is answered with 200.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu_);
    const bool refused = body.is_object() && refused_.contains(body.value("path", ""));
    res.status = refused ? 500 : 200;
    res.set_content(refused ? "refused" : "{}", "text/plain");
  });
  // Takes no lock because it touches no member.
  Server.Post(R"(/v1beta/models/.+)", [](const httplib::Request& req, httplib::Response& res) {
    // The card is titled after the page the prompt names.
    std::smatch page;
    const std::string prompt = req.body;
    std::regex_search(prompt, page, std::regex("「# ([A-Za-z0-9_. -]+)」"));
    // The card is spliced into JSON text, so the doubled backslash sends the two characters \n as
    // a JSON escape. The title's permitted characters need no escaping; without a match the title
    // is empty.
    const std::string card = "# " + page[1].str() + "\\n## 一句話定義\\ncard body\\n";
    res.set_content(R"({"candidates":[{"content":{"parts":[{"text":")" + card + R"("}],"role":"model"}}]})",
                    "application/json");
  });
}

KnowledgeBaseStandin::~KnowledgeBaseStandin() {
  // The handlers hold `this`, so the server is stopped before the members they use are destroyed.
  Server.Stop();
}

std::vector<KnowledgeBaseStandin::Post> KnowledgeBaseStandin::Posts() const {
  std::vector<Post> out;
  const std::regex workflow(kWorkflowPath);
  // Goes by path and method only, so refused posts are listed too.
  for (const LoopbackServer::Seen& s : Server.Requests()) {
    std::smatch m;
    if (s.Method != "POST" || !std::regex_match(s.Path, m, workflow)) continue;
    out.push_back({m[1].str(), nlohmann::json::parse(s.Body, nullptr, false)});
  }
  return out;
}

size_t KnowledgeBaseStandin::ModelRequests() const {
  return Server.Requests(R"(/v1beta/models/.+)").size();
}

void KnowledgeBaseStandin::Refuse(const std::string& path) {
  std::lock_guard lock(mu_);
  refused_.insert(path);
}

void KnowledgeBaseStandin::Allow(const std::string& path) {
  std::lock_guard lock(mu_);
  refused_.erase(path);
}

void KnowledgeBaseStandin::SetHealthStatus(int status) {
  std::lock_guard lock(mu_);
  health_status_ = status;
}

std::string KnowledgeBaseStandin::Config(const std::string& folder, const std::string& state_dir,
                                         const std::string& extra) const {
  std::string text = nlohmann::json{
      {"manifest", state_dir + "/manifest.json"},
      {"cypher_url", Server.Url()},
      {"namespace", "ns"},
      {"api_key", "key-1"},
      {"watch_folders",
       {folder}}}.dump();
  // Placed just before the closing brace, so `extra` must be empty or start with a comma, such as
  // ,"a":1.
  text.insert(text.size() - 1, extra);
  return text;
}

}  // namespace testing_support
