#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "collector/direct/knowledge_base.hpp"
#include "collector/direct/pass.hpp"
#include "collector/extract/claude.hpp"
#include "collector/files/status.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/knowledge_base_standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing_support::KnowledgeBaseStandin;
using testing_support::TempDir;

// A watched folder "docs" of three documents and its state, synced to the
// stand-in.
class PassTest : public ::testing::Test {
 protected:
  DirectConfig load(const std::string& extra = "") { return loadIn(dir, extra); }
  DirectConfig loadIn(const TempDir& d, const std::string& extra = "") {
    d.Write("docs/a.md", "alpha\n");
    d.Write("docs/b.txt", "beta\n");
    d.Write("docs/c.md", "gamma\n");
    d.Write("config.json", standin.Config((d / "docs").string(), (d / "state").string(), extra));
    // The command makes the state folder (for its lock) before any pass.
    std::filesystem::create_directories(d / "state");
    auto c = LoadDirectConfig((d / "config.json").string());
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : DirectConfig{};
  }
  RootPassResult pass(DirectConfig& cfg, bool dry_run = false) { return passWith(ctx, cfg, dry_run); }
  RootPassResult passWith(PassContext& scope, DirectConfig& cfg, bool dry_run = false) {
    standin.Forget();
    return RunDirectOnce(kb, cfg, dry_run, &scope);
  }
  // "status path" of every record, in order.
  static std::vector<std::string> outcomes(const RootPassResult& r) {
    std::vector<std::string> out;
    for (const DirectResult& d : r.results) out.push_back(d.Status + " " + d.Path);
    return out;
  }
  // Every record with its error, for a failure's message.
  static std::string told(const RootPassResult& r) {
    std::string out;
    for (const DirectResult& d : r.results) out += d.Status + " " + d.Path + " " + d.Error + "\n";
    return out;
  }
  std::vector<std::string> posted() const {
    std::vector<std::string> out;
    for (const auto& p : standin.Posts()) out.push_back(p.workflow + " " + p.body.value("path", ""));
    return out;
  }

  TempDir dir;
  KnowledgeBaseStandin standin;
  KnowledgeBase kb{5s, 5s};
  PassContext ctx;
};

TEST_F(PassTest, PostsEachDocumentOnceAndTakesDownARemovedOne) {
  DirectConfig cfg = load();
  RootPassResult first = pass(cfg);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(outcomes(first), (std::vector<std::string>{"ingested a.md", "ingested b.txt", "ingested c.md"}));
  const auto posts = standin.Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].workflow, "rag_ingest_direct");
  EXPECT_EQ(
      posts[0].body,
      (nlohmann::json{{"page_name", "a"}, {"path", "a.md"}, {"content", "alpha\n"}, {"library", "docs"}}));
  EXPECT_EQ(standin.server.Requests("/webhooks/.*")[0].Header("X-Ostrel-API-Key"), "key-1");

  auto status = DecodeSyncStatus(platform::ReadFile(StatusFilePath(cfg.Manifest)).value_or(""));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->CloudVersion, "v9");
  EXPECT_TRUE(status->CloudCheckOK);

  EXPECT_TRUE(pass(cfg).results.empty());
  EXPECT_TRUE(standin.Posts().empty()) << "nothing changed, nothing posted";

  std::filesystem::remove(dir / "docs/a.md");
  RootPassResult gone = pass(cfg);
  EXPECT_EQ(outcomes(gone), std::vector<std::string>{"removed a.md"});
  ASSERT_EQ(standin.Posts().size(), 1u);
  EXPECT_EQ(standin.Posts()[0].workflow, "rag_takedown_direct");
  EXPECT_EQ(standin.Posts()[0].body, (nlohmann::json{{"page_name", "a"}, {"path", "a.md"}}));
}

// What the knowledge base refused is tried again at the next pass, and only that.
TEST_F(PassTest, ARefusedPostIsKeptForTheNextPass) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> before;  // between the first pass and the refused one
    std::string workflow;
  } cases[] = {
      {"post", [](const TempDir& d) { d.Write("docs/b.txt", "beta, edited\n"); }, "rag_ingest_direct"},
      {"take-down", [](const TempDir& d) { std::filesystem::remove(d / "docs/b.txt"); },
       "rag_takedown_direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    PassContext scope;
    DirectConfig cfg = loadIn(d);
    const RootPassResult first = passWith(scope, cfg);
    ASSERT_EQ(first.exit_code, 0) << told(first);
    c.before(d);
    standin.Refuse("b.txt");
    RootPassResult refused = passWith(scope, cfg);
    EXPECT_EQ(refused.exit_code, 1);
    ASSERT_EQ(refused.results.size(), 1u);
    EXPECT_EQ(refused.results[0].Status, "failed");
    EXPECT_EQ(refused.results[0].HTTPStatus, 500);
    EXPECT_EQ(refused.results[0].Error, "HTTP 500：refused");

    standin.Allow("b.txt");
    EXPECT_EQ(passWith(scope, cfg).exit_code, 0);
    EXPECT_EQ(posted(), std::vector<std::string>{c.workflow + " b.txt"});
    EXPECT_TRUE(passWith(scope, cfg).results.empty());
    EXPECT_TRUE(standin.Posts().empty());
  }
}

TEST_F(PassTest, ADryRunPostsAndWritesNothing) {
  DirectConfig cfg = load();
  RootPassResult planned = pass(cfg, /*dry_run=*/true);
  EXPECT_EQ(outcomes(planned), (std::vector<std::string>{"planned a.md", "planned b.txt", "planned c.md"}));
  EXPECT_TRUE(standin.Posts().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "state")) << "no manifest, no status";
  // The real pass after it still has everything to do.
  EXPECT_EQ(pass(cfg).results.size(), 3u);
}

TEST_F(PassTest, AnUnreachableKnowledgeBaseIsNotWorkedFor) {
  standin.SetHealthStatus(503);
  DirectConfig cfg = load(R"(,"extractor":"gemma","gemini_api_key":"g")");
  RootPassResult down = pass(cfg);
  EXPECT_EQ(down.exit_code, 1);
  ASSERT_EQ(down.results.size(), 1u);
  EXPECT_TRUE(down.results[0].Error.starts_with("知識庫連不上，暫停萃取，")) << down.results[0].Error;
  EXPECT_FALSE(down.results[0].RetryAt.empty());
  EXPECT_TRUE(standin.Posts().empty());
  EXPECT_EQ(standin.ModelRequests(), 0u) << "no model quota spent on cards nobody takes";
  auto status = DecodeSyncStatus(platform::ReadFile(StatusFilePath(cfg.Manifest)).value_or(""));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->AccountDetails.size(), 1u);
  EXPECT_EQ(status->AccountDetails.begin()->second.Unreachable, 1);
}

TEST_F(PassTest, CardsArePostedAndARefusedCardIsNotMadeAgain) {
  DirectConfig cfg = load(R"(,"extractor":"gemma","gemini_api_key":"g")");
  standin.Refuse("c.md");
  RootPassResult first = pass(cfg);
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(standin.ModelRequests(), 3u);
  const auto posts = standin.Posts();
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) EXPECT_EQ(p.workflow, "rag_ingest_card");
  const std::string card_a = std::string(kCardsDir) + "/a.md";
  EXPECT_EQ(dir.Read("docs/" + card_a), "# a\n## 一句話定義\ncard body\n");
  for (const auto& p : posts) {
    if (p.body.value("path", "") != "a.md") continue;
    EXPECT_EQ(p.body, (nlohmann::json{{"page_name", "a"},
                                      {"path", "a.md"},
                                      {"card_content", "# a\n## 一句話定義\ncard body\n"},
                                      {"library", "docs"}}));
  }

  standin.Allow("c.md");
  EXPECT_EQ(pass(cfg).exit_code, 0);
  EXPECT_EQ(posted(), std::vector<std::string>{"rag_ingest_card c.md"});
  EXPECT_EQ(standin.ModelRequests(), 0u) << "the card kept from the refused post is posted as it is";

  std::filesystem::remove(dir / "docs/a.md");
  EXPECT_EQ(outcomes(pass(cfg)), std::vector<std::string>{"removed a.md"});
  EXPECT_EQ(posted(), std::vector<std::string>{"rag_takedown_direct a.md"});
  EXPECT_FALSE(platform::Exists(dir / "docs" / card_a)) << "the local card goes with its page";
}

}  // namespace
}  // namespace collector
