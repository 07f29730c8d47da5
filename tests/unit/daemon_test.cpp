#include "collector/direct/daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "collector/files/status.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/knowledge_base_standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Clock = Daemon::Clock;
using testing_support::KnowledgeBaseStandin;
using testing_support::TempDir;

// A daemon over a folder of three documents, on a clock the test moves,
// without notifications (every pass walks the folder).
struct World {
  World() {
    Dir.Write("docs/a.md", "alpha\n");
    Dir.Write("docs/b.md", "beta\n");
    Dir.Write("docs/c.md", "gamma\n");
    Dir.Write("config.json",
              Standin.Config((Dir / "docs").string(), (Dir / "state").string(), R"(,"poll_interval_sec":5)"));
    // The command makes the state folder (for its lock) before any pass.
    std::filesystem::create_directories(Dir / "state");
    // A constructor cannot use ASSERT, so a failed load is recorded here and Cfg keeps its
    // defaults.
    auto loaded = LoadDirectConfig((Dir / "config.json").string());
    EXPECT_TRUE(loaded) << loaded.error().Message();
    if (loaded) Cfg = *loaded;
    PickupUnit = std::make_unique<Pickup>(nullptr, std::vector<std::string>{(Dir / "docs").string()});
    // The hooks capture this: moving w.Now or setting w.ParentGone shows at the next step, and
    // World must stay where it was built. Wait returns at once, so no test sleeps.
    DaemonUnit = std::make_unique<Daemon>(
        Kb, *Cards, Cfg, *PickupUnit, false,
        Daemon::Hooks{.Now = [this] { return Now; },
                      .Wait = [](Clock::duration) {},
                      .ParentGone = [this] { return ParentGone; },
                      .Report = [this](const std::string& r) { Reports.push_back(r); }});
  }
  Daemon::StepResult Step() {
    // Forgetting earlier requests first makes Posts() and HealthChecks() speak of this step alone.
    Standin.Forget();
    return DaemonUnit->Step();
  }
  // The file's presence is the signal; its content is empty.
  void Signal(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ignore = platform::WriteFileAtomic(path, "", 0644, ".signal-");
  }
  size_t HealthChecks() const { return Standin.Server.Requests("/health").size(); }

  TempDir Dir;
  KnowledgeBaseStandin Standin;
  KnowledgeBase Kb{5s, 5s};
  // Needs Standin's address, so Standin has to be declared above it.
  std::unique_ptr<CardMaker> Cards = MakeCardMakers(Standin.Server.Url());
  DirectConfig Cfg;
  std::unique_ptr<Pickup> PickupUnit;
  Clock::time_point Now = Clock::now();
  bool ParentGone = false;
  std::vector<std::string> Reports;
  // Declared last, so it is destroyed before the objects and hooks it was given.
  std::unique_ptr<Daemon> DaemonUnit;
};

TEST(Daemon, TheFirstStepPassesOverEverything) {
  World w;
  // Set before the first step on purpose: that pass must leave the signal in place for the second
  // step to find.
  w.Signal(SyncNowSignalPath(w.Cfg.Manifest));
  const auto first = w.Step();
  EXPECT_TRUE(first.Passed);
  EXPECT_TRUE(first.Whole);
  EXPECT_FALSE(first.RetryNow) << "the starting pass reads no signal";
  EXPECT_EQ(first.WakeIn, Daemon::kSignalPoll);
  EXPECT_EQ(w.Standin.Posts().size(), 3u);
  ASSERT_EQ(w.Reports.size(), 1u);
  EXPECT_TRUE(w.Reports[0].starts_with("{\n  \"at\": ")) << w.Reports[0];
  EXPECT_NE(
      w.Reports[0].find("\"folders\": [\n    \"" + (w.Dir / "docs").string() + "\"\n  ],\n  \"results\": ["),
      std::string::npos)
      << w.Reports[0];
  EXPECT_TRUE(w.Reports[0].ends_with("}\n"));
  // The signal left by then is the next step's.
  EXPECT_TRUE(w.Step().RetryNow);
}

TEST(Daemon, WhetherAStepRunsAPass) {
  struct Case {
    const char* Name;
    // Runs after the first step; the clock then moves on by Later before the step under test.
    std::function<void(World&)> Before;
    Clock::duration Later;
    bool Passed, Whole, RetryNow;
    Clock::duration WakeIn;
  } cases[] = {
      {"nothing due yet", [](World&) {}, 4500ms, false, false, false, 500ms},
      {"the interval is up", [](World&) {}, 5s, true, false, false, 1s},
      {"sync now", [](World& w) { w.Signal(SyncNowSignalPath(w.Cfg.Manifest)); }, 1s, true, true, true, 1s},
      {"release held removals", [](World& w) { w.Signal(ReleaseRemovalsSignalPath(w.Cfg.Manifest)); }, 1s,
       true, true, true, 1s},
      {"an hour since the last whole walk", [](World&) {}, 1h, true, true, false, 1s},
  };
  // With a 5 s interval, 4.5 s after a pass leaves 500 ms to wait. After a pass the interval is 5
  // s off again, yet the wake comes in 1 s to look for signals.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    World w;
    ASSERT_TRUE(w.Step().Passed);
    c.Before(w);
    w.Now += c.Later;
    const auto got = w.Step();
    EXPECT_FALSE(got.Stop);
    EXPECT_EQ(got.Passed, c.Passed);
    EXPECT_EQ(got.Whole, c.Whole);
    EXPECT_EQ(got.RetryNow, c.RetryNow);
    EXPECT_EQ(got.WakeIn, c.WakeIn);
    EXPECT_EQ(w.Reports.size(), c.Passed ? 2u : 1u);
    // A signal is seen once.
    EXPECT_FALSE(platform::Exists(SyncNowSignalPath(w.Cfg.Manifest)));
    EXPECT_FALSE(platform::Exists(ReleaseRemovalsSignalPath(w.Cfg.Manifest)));
  }
}

TEST(Daemon, StopsWhenItsParentIsGone) {
  World w;
  ASSERT_TRUE(w.Step().Passed);
  w.ParentGone = true;
  // An hour on, a whole pass would be due, but the missing parent comes first.
  w.Now += 1h;
  const auto got = w.Step();
  EXPECT_TRUE(got.Stop);
  EXPECT_FALSE(got.Passed);
  EXPECT_EQ(w.DaemonUnit->Run(), 0);
  EXPECT_EQ(w.Reports.size(), 1u);
}

TEST(Daemon, ReleasedRemovalsGoThroughOncePastTheGuard) {
  World w;
  ASSERT_TRUE(w.Step().Passed);
  std::filesystem::remove(w.Dir / "docs/a.md");
  std::filesystem::remove(w.Dir / "docs/b.md");
  // Two of three documents gone is about 0.67, over the 0.4 limit, so no removal is posted.
  w.Now += 5s;
  ASSERT_TRUE(w.Step().Passed);
  EXPECT_TRUE(w.Standin.Posts().empty()) << "two of three gone: held back";

  w.Signal(ReleaseRemovalsSignalPath(w.Cfg.Manifest));
  w.Now += 1s;
  ASSERT_TRUE(w.Step().Passed);
  EXPECT_EQ(w.Standin.Posts().size(), 2u);
  // The release must not leave a loosened limit behind in the shared config.
  EXPECT_EQ(w.Cfg.MaxRemoved, 0.4) << "the guard applies again";
}

TEST(Daemon, AnUnreachableKnowledgeBaseIsLeftAloneUntilAskedByHand) {
  World w;
  w.Standin.SetHealthStatus(503);
  ASSERT_TRUE(w.Step().Passed);
  EXPECT_EQ(w.HealthChecks(), 1u);

  // The interval is up, so a pass runs, but the back-off keeps it from the network and it ends
  // with exit code 1.
  w.Now += 5s;
  const auto paused = w.Step();
  EXPECT_TRUE(paused.Passed);
  EXPECT_EQ(paused.ExitCode, 1);
  EXPECT_EQ(w.HealthChecks(), 0u) << "within its back-off the account is not even asked";

  w.Standin.SetHealthStatus(200);
  w.Signal(SyncNowSignalPath(w.Cfg.Manifest));
  // One second is short of the interval, so it is the signal that brings the pass and overrides
  // the back-off. The three documents are still undelivered and go out now.
  w.Now += 1s;
  const auto asked = w.Step();
  EXPECT_EQ(asked.ExitCode, 0);
  EXPECT_EQ(w.HealthChecks(), 1u);
  EXPECT_EQ(w.Standin.Posts().size(), 3u);
}

}  // namespace
}  // namespace collector
