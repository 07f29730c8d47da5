// A knowledge base and a Gemini API on one loopback server, for tests that
// run sync passes: /health answers, every workflow post is accepted unless
// its document is refused, and generateContent answers with a card titled
// after the document's page. The collector's configuration for it comes
// from Config(); card makers reach its Gemini API at Server.Url().
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace testing_support {

class KnowledgeBaseStandin {
 public:
  KnowledgeBaseStandin();
  ~KnowledgeBaseStandin();

  // One workflow post as it arrived.
  struct Post {
    std::string Workflow;
    nlohmann::json Body;
  };
  // The workflow posts since the last Forget(), in order.
  std::vector<Post> Posts() const;
  // generateContent requests since the last Forget().
  size_t ModelRequests() const;
  void Forget() { Server.ClearRequests(); }

  // Posts about this document path answer 500 until allowed again.
  void Refuse(const std::string& path);
  void Allow(const std::string& path);
  // /health answers with this status (200 by default).
  void SetHealthStatus(int status);

  // config.json text for one folder, the namespace "ns" and the state in
  // `state_dir`; `extra` is more top-level members (",\"k\": v" each).
  std::string Config(const std::string& folder, const std::string& state_dir,
                     const std::string& extra = "") const;

  LoopbackServer Server;

 private:
  mutable std::mutex mu_;
  std::set<std::string> refused_;
  int health_status_ = 200;
};

}  // namespace testing_support
