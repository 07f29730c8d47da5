// The pass's steps with the world faked where it shows the fault: a card
// maker that counts its calls, a knowledge base whose posts answer as told.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "collector/direct/knowledge_base.hpp"
#include "collector/direct/pass.hpp"
#include "collector/extract/claude.hpp"
#include "collector/files/status.hpp"
#include "collector/folder/page_name.hpp"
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

// Makes "# <page>\n<bytes>" into the card directory, as the Gemini maker
// does, and counts what it was asked.
class FakeCards : public CardMaker {
 public:
  base::Result<std::vector<Card>> Make(const ConfigRecord&, const std::string& root,
                                       const std::string& rel_path, const std::string& bytes) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(rel_path);
    }
    if (During) During(rel_path);
    if (Failing.contains(rel_path)) return base::Fail("本地萃取失敗：壞檔");
    const std::string card_rel = std::string(kCardsDir) + "/" + PageNameOf(rel_path) + ".md";
    const std::string text = "# " + PageNameOf(rel_path) + "\n" + bytes;
    std::filesystem::create_directories(platform::PathFromUtf8(root) / kCardsDir);
    RETURN_IF_ERROR(
        platform::WriteFile(platform::PathFromUtf8(root) / platform::PathFromUtf8(card_rel), text));
    return std::vector<Card>{{.Path = card_rel, .Text = text}};
  }
  bool ReadsTheDocument(const ConfigRecord&) const override { return Reads; }

  std::vector<std::string> TakeAsked() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = std::move(asked_);
    asked_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }

  std::set<std::string> Failing;
  bool Reads = false;
  std::function<void(const std::string&)> During;

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// The stand-in's health answers; posts answer as `Answer` says (default:
// accepted), each one recorded.
class FakeKnowledgeBase : public KnowledgeBase {
 public:
  FakeKnowledgeBase() : KnowledgeBase(5s, 5s) {}
  PostResult Post(const DirectConfig&, const std::string& workflow,
                  const std::map<std::string, std::string>& body) override {
    std::lock_guard lock(mu_);
    const std::string path = body.contains("path") ? body.at("path") : "";
    posts_.push_back(workflow + " " + path);
    if (Answer) return Answer(path);
    return {.Status = 200, .Text = "", .Error = std::nullopt};
  }
  std::vector<std::string> TakePosts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = std::move(posts_);
    posts_.clear();
    return out;
  }
  std::function<PostResult(const std::string& path)> Answer;

 private:
  std::mutex mu_;
  std::vector<std::string> posts_;
};

class StepsTest : public ::testing::Test {
 protected:
  // One folder of three documents below `at` (a folder of the test's own).
  DirectConfig Load(
      const std::string& at = "",
      const std::string& extra = R"(,"extractor":"gemma","gemini_api_key":"g","extract_workers":1)") {
    at_ = at;
    dir_.Write(at_ + "docs/a.md", "alpha\n");
    dir_.Write(at_ + "docs/b.txt", "beta\n");
    dir_.Write(at_ + "docs/c.md", "gamma\n");
    dir_.Write(at_ + "config.json", standin_.Config(Docs(), (dir_ / (at_ + "state")).string(), extra));
    std::filesystem::create_directories(dir_ / (at_ + "state"));
    auto c = LoadDirectConfig((dir_ / (at_ + "config.json")).string());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : DirectConfig{};
  }
  std::string Docs() const { return platform::Utf8FromPath(dir_ / (at_ + "docs")); }
  RootPassResult Pass(DirectConfig& cfg, const PassRequest& ask = {}) {
    return RunDirectOnce(kb_, cards_, cfg, false, ask, &kept_);
  }
  // A pass told of these paths only, as the daemon runs it after notifications.
  RootPassResult Narrow(DirectConfig& cfg, std::vector<std::string> paths) {
    PassRequest ask;
    ask.Only[Docs()] = std::move(paths);
    return Pass(cfg, ask);
  }
  SyncStatus Status(const DirectConfig& cfg) {
    auto status = DecodeSyncStatus(platform::ReadFile(StatusFilePath(cfg.Manifest)).value_or(""));
    EXPECT_TRUE(status);
    return status ? *status : SyncStatus{};
  }

  TempDir dir_;
  std::string at_;
  KnowledgeBaseStandin standin_;
  FakeKnowledgeBase kb_;
  FakeCards cards_;
  PassMemory kept_;
};

// A failed card waits out its back-off (no model call), except in a pass
// asked for by hand; status.json counts each outcome once.
TEST_F(StepsTest, ABackedOffDocumentWaitsUnlessAskedByHand) {
  DirectConfig cfg = Load();
  cards_.Failing = {"b.txt"};
  EXPECT_EQ(Pass(cfg).ExitCode, 1);
  EXPECT_EQ(cards_.TakeAsked(), (std::vector<std::string>{"a.md", "b.txt", "c.md"}));
  SyncStatus status = Status(cfg);
  EXPECT_EQ(status.ExtractedOK, 2);
  EXPECT_EQ(status.ExtractFailed, 1);
  ASSERT_EQ(status.AccountDetails.size(), 1u);
  EXPECT_EQ(status.AccountDetails.begin()->second.ExtractedOK, 2);
  EXPECT_EQ(status.AccountDetails.begin()->second.ExtractFailed, 1);

  RootPassResult waited = Pass(cfg);
  EXPECT_EQ(Outcomes(waited), std::vector<std::string>{"failed b.txt"}) << Told(waited);
  EXPECT_TRUE(cards_.TakeAsked().empty()) << "no model call within the back-off";
  EXPECT_TRUE(waited.Results[0].Error.starts_with("本地萃取失敗：壞檔（連續失敗 1 次，")) << Told(waited);

  cards_.Failing.clear();
  kb_.TakePosts();
  RootPassResult asked = Pass(cfg, PassRequest{.RetryNow = true});
  EXPECT_EQ(Outcomes(asked), std::vector<std::string>{"ingested b.txt"}) << Told(asked);
  EXPECT_EQ(cards_.TakeAsked(), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(kb_.TakePosts(), std::vector<std::string>{"rag_ingest_card b.txt"});
}

// A knowledge base that refuses the connection, or the key, refuses every
// document alike: the account's other documents wait for the next pass
// (one post tried, not one per document).
TEST_F(StepsTest, ARefusedConnectionOrKeyHoldsTheAccount) {
  struct Case {
    const char* Name;
    KnowledgeBase::PostResult Answer;
  } cases[] = {
      {"connection refused",
       {.Status = 0,
        .Text = "",
        .Error = base::Error::New("連不上知識庫：connection refused", base::ErrorKind::Network)}},
      {"key refused", {.Status = 401, .Text = "", .Error = base::Error::New("HTTP 401：unauthorized")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    kept_ = {};
    DirectConfig cfg = Load(std::string(c.Name) + "/");
    kb_.Answer = [&](const std::string&) { return c.Answer; };
    RootPassResult pass = Pass(cfg);
    EXPECT_EQ(kb_.TakePosts().size(), 1u) << Told(pass);
    ASSERT_EQ(pass.Results.size(), 3u) << Told(pass);
    EXPECT_EQ(pass.Results[1].Error, c.Answer.Error->Message() + "（本輪暫停，下一輪再送）");
  }
}

// A renamed document's old page comes down only once the new one is up:
// while the new post is refused the old page stays.
TEST_F(StepsTest, ARenamedPageComesDownOnlyOnceTheNewOneIsUp) {
  DirectConfig cfg = Load();
  ASSERT_EQ(Pass(cfg).ExitCode, 0);
  kb_.TakePosts();
  std::filesystem::rename(dir_ / "docs/a.md", dir_ / "docs/z.md");
  kb_.Answer = [](const std::string& path) -> KnowledgeBase::PostResult {
    if (path == "z.md") return {.Status = 500, .Text = "no", .Error = base::Error::New("HTTP 500：no")};
    return {.Status = 200, .Text = "", .Error = std::nullopt};
  };
  RootPassResult refused = Narrow(cfg, {"a.md", "z.md"});
  EXPECT_EQ(kb_.TakePosts(), std::vector<std::string>{"rag_ingest_card z.md"}) << Told(refused);

  kb_.Answer = nullptr;
  RootPassResult up = Pass(cfg);
  EXPECT_EQ(kb_.TakePosts(), (std::vector<std::string>{"rag_ingest_card z.md", "rag_takedown_direct a.md"}))
      << Told(up);
  EXPECT_EQ(cards_.TakeAsked(), (std::vector<std::string>{"a.md", "b.txt", "c.md", "z.md"}))
      << "the card made for z.md before the refused post is posted as it is";
}

// In a pass told only of a rename, the document that shares the old name's
// page becomes its owner: it is delivered there, and the page stays up.
TEST_F(StepsTest, ANarrowPassHandsASharedPageToItsSurvivor) {
  dir_.Write("docs/x/a.md", "from x\n");
  DirectConfig cfg = Load();
  ASSERT_EQ(Pass(cfg).ExitCode, 0);
  EXPECT_EQ(kb_.TakePosts(), (std::vector<std::string>{"rag_ingest_card a.md", "rag_ingest_card b.txt",
                                                       "rag_ingest_card c.md"}))
      << "a.md holds page a; x/a.md only shares it";

  std::filesystem::rename(dir_ / "docs/a.md", dir_ / "docs/q.md");
  RootPassResult told = Narrow(cfg, {"a.md", "q.md"});
  EXPECT_EQ(told.ExitCode, 0) << Told(told);
  EXPECT_EQ(kb_.TakePosts(), (std::vector<std::string>{"rag_ingest_card q.md", "rag_ingest_card x/a.md"}))
      << "page a is handed to x/a.md, never taken down";
  EXPECT_TRUE(Pass(cfg).Results.empty());
  EXPECT_TRUE(kb_.TakePosts().empty());
}

// A quiet folder is not scanned when nothing is reported, but a reported
// change in it is delivered.
TEST_F(StepsTest, AQuietFolderStillTakesWhatIsReported) {
  DirectConfig cfg = Load();
  ASSERT_EQ(Pass(cfg).ExitCode, 0);
  ASSERT_TRUE(Narrow(cfg, {}).Results.empty());
  kb_.TakePosts();
  dir_.Write("docs/b.txt", "beta, edited\n");
  EXPECT_TRUE(Narrow(cfg, {}).Results.empty()) << "nothing reported: not even scanned";
  RootPassResult told = Narrow(cfg, {"b.txt"});
  EXPECT_EQ(Outcomes(told), std::vector<std::string>{"ingested b.txt"}) << Told(told);
  EXPECT_EQ(kb_.TakePosts(), std::vector<std::string>{"rag_ingest_card b.txt"});
}

// A maker that reads the document itself: a document changed while it ran
// is not marked with a card of other bytes.
TEST_F(StepsTest, ADocumentChangedWhileTheMakerReadItIsDoneAgain) {
  DirectConfig cfg = Load();
  cards_.Reads = true;
  cards_.During = [&](const std::string& rel) {
    if (rel == "b.txt") {
      dir_.Write("docs/b.txt", "beta, longer now\n");
    }
  };
  RootPassResult pass = Pass(cfg);
  EXPECT_EQ(Outcomes(pass), (std::vector<std::string>{"ingested a.md", "failed b.txt", "ingested c.md"}));
  EXPECT_EQ(pass.Results[1].Error, "萃取期間檔案有變動，下一輪重做");
  EXPECT_EQ(kb_.TakePosts(), (std::vector<std::string>{"rag_ingest_card a.md", "rag_ingest_card c.md"}));
  cards_.During = nullptr;
  EXPECT_EQ(Outcomes(Pass(cfg)), std::vector<std::string>{"ingested b.txt"})
      << "no back-off: done again at once";
}

// Delivering everything again posts the cards kept for the same bytes
// without the model, but a card changed on disk since is made again.
TEST_F(StepsTest, RedeliveryReusesOnlyUntouchedCards) {
  DirectConfig cfg = Load();
  ASSERT_EQ(Pass(cfg).ExitCode, 0);
  cards_.TakeAsked();
  kb_.TakePosts();
  dir_.Write("docs/" + std::string(kCardsDir) + "/c.md", "# c\nedited by hand\n");
  RootPassResult again = Pass(cfg, PassRequest{.Redeliver = true});
  EXPECT_EQ(again.ExitCode, 0) << Told(again);
  EXPECT_EQ(kb_.TakePosts(), (std::vector<std::string>{"rag_ingest_card a.md", "rag_ingest_card b.txt",
                                                       "rag_ingest_card c.md"}));
  EXPECT_EQ(cards_.TakeAsked(), std::vector<std::string>{"c.md"});
  EXPECT_TRUE(Pass(cfg).Results.empty()) << "a redelivery is asked for once";
}

// A pass that held removals back, or whose account's knowledge base was
// down, asks for a whole walk next time: what notifications reported
// meanwhile is found again only by one.
TEST_F(StepsTest, WhatAPassCouldNotDoAsksForAWholeWalk) {
  DirectConfig cfg = Load();
  ASSERT_EQ(Pass(cfg).ExitCode, 0);
  EXPECT_TRUE(kept_.WalkNext.empty());
  std::filesystem::remove(dir_ / "docs/a.md");
  std::filesystem::remove(dir_ / "docs/b.txt");
  RootPassResult held = Pass(cfg);
  ASSERT_EQ(held.Results.size(), 1u) << Told(held);
  EXPECT_EQ(held.Results[0].Type, "warning");
  EXPECT_EQ(kept_.WalkNext, std::set<std::string>{Docs()}) << "the mass-delete guard held entries back";

  kept_.WalkNext.clear();
  standin_.SetHealthStatus(503);
  EXPECT_EQ(Narrow(cfg, {"c.md"}).ExitCode, 1);
  EXPECT_EQ(kept_.WalkNext, std::set<std::string>{Docs()}) << "the account was down";
}

}  // namespace
}  // namespace collector
