// The knowledge base as the collector talks to it: JSON posts to an
// account's named-webhook workflows (the API key in a header) and its
// "/health" answer. One client serves every account of the process, so
// connections are reused; whoever runs passes makes it and hands it in
// (tests hand in one of their own that answers as they say).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "collector/base/error.hpp"
#include "collector/direct/direct.hpp"
#include "collector/platform/http.hpp"

namespace collector {

class KnowledgeBase {
 public:
  // 300 s for a post (the workflow runs before it answers), 5 s for /health.
  KnowledgeBase();
  KnowledgeBase(std::chrono::milliseconds post_timeout, std::chrono::milliseconds health_timeout);
  virtual ~KnowledgeBase() = default;

  struct PostResult {
    int Status = 0;    // 0 when no answer came
    std::string Text;  // at most 1024 bytes of the answer
    std::optional<base::Error> Error;
  };
  // Posts `body` (one JSON object of text fields) to the account's
  // `workflow`. Safe from several threads; the posts go one at a time.
  virtual PostResult Post(const DirectConfig& account, const std::string& workflow,
                          const std::map<std::string, std::string>& body);

  struct Health {
    std::string BundleVersion;
    bool VersionOk = false;  // a usable answer came
    bool Reachable = false;  // an answer came, and not a 5xx one
    std::string Problem;     // why not, in plain words; empty when reachable
  };
  virtual Health CheckHealth(const std::string& base_url) const;

 private:
  platform::HttpClient client_;
  std::chrono::milliseconds health_timeout_;
};

// The account's trigger URL for `workflow`.
std::string TriggerURL(const DirectConfig& account, const std::string& workflow);
// The same with the namespace (which doubles as the API key) hidden, for logs.
std::string MaskedTriggerURL(const DirectConfig& account, const std::string& workflow);

}  // namespace collector
