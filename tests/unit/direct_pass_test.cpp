#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "collector/direct/knowledge_base.hpp"
#include "collector/direct/pass.hpp"
#include "collector/extract/claude.hpp"
#include "collector/files/status.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/knowledge_base_standin.hpp"
#include "tests/support/pass_outcomes.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing_support::KnowledgeBaseStandin;
using testing_support::Outcomes;
using testing_support::TempDir;
using testing_support::Told;

// A watched folder "docs" of three documents and its state, synced to the
// stand-in.
class PassTest : public ::testing::Test {
 protected:
  DirectConfig Load(const std::string& extra = "") { return LoadIn(dir_, extra); }
  DirectConfig LoadIn(const TempDir& d, const std::string& extra = "") {
    d.Write("docs/a.md", "alpha\n");
    d.Write("docs/b.txt", "beta\n");
    d.Write("docs/c.md", "gamma\n");
    d.Write("config.json", standin_.Config((d / "docs").string(), (d / "state").string(), extra));
    // The command makes the state folder (for its lock) before any pass.
    std::filesystem::create_directories(d / "state");
    auto c = LoadDirectConfig((d / "config.json").string());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : DirectConfig{};
  }
  RootPassResult Pass(DirectConfig& cfg, bool dry_run = false) { return PassWith(kept_, cfg, dry_run); }
  RootPassResult PassWith(PassMemory& kept, DirectConfig& cfg, bool dry_run = false,
                          const PassRequest& ask = {}) {
    standin_.Forget();
    return RunDirectOnce(kb_, *cards_, cfg, dry_run, ask, &kept);
  }
  std::vector<std::string> Posted() const {
    std::vector<std::string> out;
    for (const auto& p : standin_.Posts()) out.push_back(p.Workflow + " " + p.Body.value("path", ""));
    return out;
  }

  TempDir dir_;
  KnowledgeBaseStandin standin_;
  KnowledgeBase kb_{5s, 5s};
  std::unique_ptr<CardMaker> cards_ = MakeCardMakers(standin_.Server.Url());
  PassMemory kept_;
};

TEST_F(PassTest, PostsEachDocumentOnceAndTakesDownARemovedOne) {
  DirectConfig cfg = Load();
  RootPassResult first = Pass(cfg);
  EXPECT_EQ(first.ExitCode, 0);
  EXPECT_EQ(Outcomes(first), (std::vector<std::string>{"ingested a.md", "ingested b.txt", "ingested c.md"}));
  const auto posts = standin_.Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].Workflow, "rag_ingest_direct");
  EXPECT_EQ(
      posts[0].Body,
      (nlohmann::json{{"page_name", "a"}, {"path", "a.md"}, {"content", "alpha\n"}, {"library", "docs"}}));
  EXPECT_EQ(standin_.Server.Requests("/webhooks/.*")[0].Header("X-Ostrel-API-Key"), "key-1");

  auto status = DecodeSyncStatus(platform::ReadFile(StatusFilePath(cfg.Manifest)).value_or(""));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->CloudVersion, "v9");
  EXPECT_TRUE(status->CloudCheckOK);

  EXPECT_TRUE(Pass(cfg).Results.empty());
  EXPECT_TRUE(standin_.Posts().empty()) << "nothing changed, nothing posted";

  std::filesystem::remove(dir_ / "docs/a.md");
  RootPassResult gone = Pass(cfg);
  EXPECT_EQ(Outcomes(gone), std::vector<std::string>{"removed a.md"});
  ASSERT_EQ(standin_.Posts().size(), 1u);
  EXPECT_EQ(standin_.Posts()[0].Workflow, "rag_takedown_direct");
  EXPECT_EQ(standin_.Posts()[0].Body, (nlohmann::json{{"page_name", "a"}, {"path", "a.md"}}));
}

// What the knowledge base refused is tried again at the next pass, and only that.
TEST_F(PassTest, ARefusedPostIsKeptForTheNextPass) {
  struct Case {
    const char* Name;
    std::function<void(const TempDir&)> Before;  // between the first pass and the refused one
    std::string Workflow;
  } cases[] = {
      {"post", [](const TempDir& d) { d.Write("docs/b.txt", "beta, edited\n"); }, "rag_ingest_direct"},
      {"take-down", [](const TempDir& d) { std::filesystem::remove(d / "docs/b.txt"); },
       "rag_takedown_direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir d;
    PassMemory scope;
    DirectConfig cfg = LoadIn(d);
    const RootPassResult first = PassWith(scope, cfg);
    ASSERT_EQ(first.ExitCode, 0) << Told(first);
    c.Before(d);
    standin_.Refuse("b.txt");
    RootPassResult refused = PassWith(scope, cfg);
    EXPECT_EQ(refused.ExitCode, 1);
    ASSERT_EQ(refused.Results.size(), 1u);
    EXPECT_EQ(refused.Results[0].Status, Outcome::Failed);
    EXPECT_EQ(refused.Results[0].HTTPStatus, 500);
    EXPECT_EQ(refused.Results[0].Error, "HTTP 500：refused");

    standin_.Allow("b.txt");
    EXPECT_EQ(PassWith(scope, cfg).ExitCode, 0);
    EXPECT_EQ(Posted(), std::vector<std::string>{c.Workflow + " b.txt"});
    EXPECT_TRUE(PassWith(scope, cfg).Results.empty());
    EXPECT_TRUE(standin_.Posts().empty());
  }
}

TEST_F(PassTest, ADryRunPostsAndWritesNothing) {
  DirectConfig cfg = Load();
  RootPassResult planned = Pass(cfg, /*dry_run=*/true);
  EXPECT_EQ(Outcomes(planned), (std::vector<std::string>{"planned a.md", "planned b.txt", "planned c.md"}));
  EXPECT_TRUE(standin_.Posts().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "state")) << "no manifest, no status";
  // The real pass after it still has everything to do.
  EXPECT_EQ(Pass(cfg).Results.size(), 3u);
}

TEST_F(PassTest, AnUnreachableKnowledgeBaseIsNotWorkedFor) {
  standin_.SetHealthStatus(503);
  DirectConfig cfg = Load(R"(,"extractor":"gemma","gemini_api_key":"g")");
  RootPassResult down = Pass(cfg);
  EXPECT_EQ(down.ExitCode, 1);
  ASSERT_EQ(down.Results.size(), 1u);
  EXPECT_TRUE(down.Results[0].Error.starts_with("知識庫暫時無法服務（HTTP 503），暫停萃取（連續失敗 1 次，"))
      << down.Results[0].Error;
  EXPECT_FALSE(down.Results[0].RetryAt.empty());
  EXPECT_TRUE(standin_.Posts().empty());
  EXPECT_EQ(standin_.ModelRequests(), 0u) << "no model quota spent on cards nobody takes";
  auto status = DecodeSyncStatus(platform::ReadFile(StatusFilePath(cfg.Manifest)).value_or(""));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->AccountDetails.size(), 1u);
  EXPECT_EQ(status->AccountDetails.begin()->second.Unreachable, 1);
}

// A folder that is not there is said so on every pass and never made; once
// it is there, it is synced like any other.
TEST_F(PassTest, AMissingFolderIsReportedAndNeverMade) {
  const auto missing = dir_ / "nowhere";
  dir_.Write("config.json", standin_.Config(missing.string(), (dir_ / "state").string()));
  std::filesystem::create_directories(dir_ / "state");
  auto cfg = LoadDirectConfig((dir_ / "config.json").string());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  for (int pass = 0; pass < 2; ++pass) {
    RootPassResult r = Pass(*cfg);
    EXPECT_EQ(r.ExitCode, 1);
    ASSERT_EQ(r.Results.size(), 1u) << Told(r);
    EXPECT_EQ(r.Results[0].Error, "找不到資料夾：" + missing.string());
    EXPECT_FALSE(std::filesystem::exists(missing));
    auto status = DecodeSyncStatus(platform::ReadFile(StatusFilePath(cfg->Manifest)).value_or(""));
    ASSERT_TRUE(status);
    // Told in status.json even without an extractor (no document counts).
    ASSERT_EQ(status->Failures.size(), 1u);
    EXPECT_EQ(status->Failures[0].Error, "找不到資料夾：" + missing.string());
  }
  std::vector<std::string> state;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "state"))
    state.push_back(e.path().filename().string());
  EXPECT_EQ(state, std::vector<std::string>{"status.json"}) << "no manifest for a folder that is not there";

  dir_.Write("nowhere/a.md", "alpha\n");
  RootPassResult found = Pass(*cfg);
  EXPECT_EQ(Outcomes(found), std::vector<std::string>{"ingested a.md"}) << Told(found);
  auto status = DecodeSyncStatus(platform::ReadFile(StatusFilePath(cfg->Manifest)).value_or(""));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Failures.empty());
}

// A failure that is waited out keeps saying what failed, in the record, in
// status.json and after a restart (the cause is kept in the manifest).
TEST_F(PassTest, AFailureKeepsItsCauseThroughRetries) {
  DirectConfig cfg = Load(R"(,"extractor":"gemma","gemini_api_key":"g")");
  dir_.Write("docs/bad.docx", "PK\x03\x04 this is no document");
  auto failedText = [&](const RootPassResult& r) {
    for (const DirectResult& d : r.Results)
      if (d.Path == "bad.docx" && d.Status == Outcome::Failed) return d.Error;
    return std::string();
  };
  const std::string first = failedText(Pass(cfg));
  ASSERT_TRUE(first.starts_with("本地萃取失敗：")) << first;
  const size_t note = first.find("（連續失敗 1 次，");
  ASSERT_NE(note, std::string::npos) << first;
  const std::string cause = first.substr(0, note);
  EXPECT_GT(cause.size(), std::string("本地萃取失敗：").size()) << "the reader's own words follow";
  EXPECT_TRUE(first.ends_with(" 再試）")) << first;

  PassMemory restarted;  // a new daemon: what it knows comes from the files
  for (PassMemory* ctx : {&kept_, &restarted}) {
    const std::string again = failedText(PassWith(*ctx, cfg));
    EXPECT_TRUE(again.starts_with(cause + "（連續失敗 1 次，")) << again;
    auto status = DecodeSyncStatus(platform::ReadFile(StatusFilePath(cfg.Manifest)).value_or(""));
    ASSERT_TRUE(status);
    ASSERT_EQ(status->Failures.size(), 1u);
    EXPECT_EQ(status->Failures[0].Path, "bad.docx");
    EXPECT_TRUE(status->Failures[0].Error.starts_with(cause + "（連續失敗 1 次，"))
        << status->Failures[0].Error;
    EXPECT_FALSE(status->Failures[0].RetryAt.empty());
  }
}

// While the knowledge base is down, status.json says so on the account (in
// plain words), not as a failed document without a path.
TEST_F(PassTest, ADownKnowledgeBaseIsNoDocumentFailure) {
  standin_.SetHealthStatus(503);
  DirectConfig cfg = Load(R"(,"extractor":"gemma","gemini_api_key":"g")");
  EXPECT_EQ(Pass(cfg).ExitCode, 1);
  auto status = DecodeSyncStatus(platform::ReadFile(StatusFilePath(cfg.Manifest)).value_or(""));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Failures.empty());
  EXPECT_EQ(status->ExtractFailed, 0);
  ASSERT_EQ(status->AccountDetails.size(), 1u);
  EXPECT_EQ(status->AccountDetails.begin()->second.Error, "知識庫暫時無法服務（HTTP 503）");
}

TEST_F(PassTest, CardsArePostedAndARefusedCardIsNotMadeAgain) {
  DirectConfig cfg = Load(R"(,"extractor":"gemma","gemini_api_key":"g")");
  standin_.Refuse("c.md");
  RootPassResult first = Pass(cfg);
  EXPECT_EQ(first.ExitCode, 1);
  EXPECT_EQ(standin_.ModelRequests(), 3u);
  const auto posts = standin_.Posts();
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) EXPECT_EQ(p.Workflow, "rag_ingest_card");
  const std::string card_a = std::string(kCardsDir) + "/a.md";
  EXPECT_EQ(dir_.Read("docs/" + card_a), "# a\n## 一句話定義\ncard body\n");
  for (const auto& p : posts) {
    if (p.Body.value("path", "") != "a.md") continue;
    EXPECT_EQ(p.Body, (nlohmann::json{{"page_name", "a"},
                                      {"path", "a.md"},
                                      {"card_content", "# a\n## 一句話定義\ncard body\n"},
                                      {"library", "docs"}}));
  }

  standin_.Allow("c.md");
  EXPECT_EQ(Pass(cfg).ExitCode, 0);
  EXPECT_EQ(Posted(), std::vector<std::string>{"rag_ingest_card c.md"});
  EXPECT_EQ(standin_.ModelRequests(), 0u) << "the card kept from the refused post is posted as it is";

  std::filesystem::remove(dir_ / "docs/a.md");
  EXPECT_EQ(Outcomes(Pass(cfg)), std::vector<std::string>{"removed a.md"});
  EXPECT_EQ(Posted(), std::vector<std::string>{"rag_takedown_direct a.md"});
  EXPECT_FALSE(platform::Exists(dir_ / "docs" / card_a)) << "the local card goes with its page";
}

// A knowledge base that stops answering in the middle of a pass (no answer
// at all, not an error status) is not waited for once per document: the
// account's remaining documents wait for the next pass.
TEST_F(PassTest, ASilentKnowledgeBaseHoldsTheAccountsOtherDocuments) {
  DirectConfig cfg = Load();
  standin_.Server.Post("/webhooks/.*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.status = 200;
  });
  KnowledgeBase impatient{300ms, 5s};
  standin_.Forget();
  RootPassResult pass = RunDirectOnce(impatient, *cards_, cfg, false, {}, &kept_);
  EXPECT_EQ(pass.ExitCode, 1);
  EXPECT_EQ(standin_.Server.Requests("/webhooks/.*").size(), 1u) << Told(pass);
  ASSERT_EQ(pass.Results.size(), 3u);
  for (const DirectResult& r : pass.Results) EXPECT_EQ(r.Status, Outcome::Failed) << r.Path;
}

// A model that asks for a long pause (busy, with a Retry-After past what a
// pass waits out) costs one call a pass: the account's other documents
// wait for a later pass.
TEST_F(PassTest, ALongModelPauseEndsTheAccountsExtractionForThePass) {
  DirectConfig cfg = Load(R"(,"extractor":"gemma","gemini_api_key":"g","extract_workers":1)");
  standin_.Server.Post(R"(/v1beta/models/.+)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "60");
    res.set_content("busy", "text/plain");
  });
  RootPassResult pass = Pass(cfg);
  EXPECT_EQ(standin_.ModelRequests(), 1u) << Told(pass);
  ASSERT_EQ(pass.Results.size(), 3u) << Told(pass);
  EXPECT_TRUE(pass.Results[0].Error.starts_with("本地萃取失敗：Gemini API HTTP 503：busy")) << Told(pass);
  for (size_t i = 1; i < 3; ++i)
    EXPECT_EQ(pass.Results[i].Error, "模型忙碌或沒有回應，本輪暫停萃取，下一輪再試") << Told(pass);
  EXPECT_TRUE(standin_.Posts().empty());
}

// A document removed from a shared page name hands the page to the next
// owner in path order: re-delivered, never taken down. A pass told only of
// the removal leaves it to the whole walk that confirms it.
TEST_F(PassTest, ARemovedOwnerHandsItsSharedPageToTheNextOne) {
  dir_.Write("docs/x/a.md", "from x\n");
  dir_.Write("docs/y/a.md", "from y\n");
  DirectConfig cfg = Load();
  ASSERT_EQ(Pass(cfg).ExitCode, 0);
  ASSERT_EQ(Posted(), (std::vector<std::string>{"rag_ingest_direct a.md", "rag_ingest_direct b.txt",
                                                "rag_ingest_direct c.md"}))
      << "a.md holds page a; x/a.md and y/a.md only share it";

  std::filesystem::remove(dir_ / "docs/a.md");
  PassRequest narrow;
  narrow.Only[platform::Utf8FromPath(dir_ / "docs")] = {"a.md"};
  RootPassResult told = PassWith(kept_, cfg, false, narrow);
  EXPECT_EQ(told.ExitCode, 0) << Told(told);
  EXPECT_TRUE(Posted().empty()) << "a removal seen by a narrow pass waits for the whole walk";

  RootPassResult whole = Pass(cfg);
  EXPECT_EQ(whole.ExitCode, 0) << Told(whole);
  EXPECT_EQ(Posted(), std::vector<std::string>{"rag_ingest_direct x/a.md"})
      << "the page's next owner in path order takes it over, and the page is not taken down";
}

}  // namespace
}  // namespace collector
