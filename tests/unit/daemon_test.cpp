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
    dir.Write("docs/a.md", "alpha\n");
    dir.Write("docs/b.md", "beta\n");
    dir.Write("docs/c.md", "gamma\n");
    dir.Write("config.json",
              standin.Config((dir / "docs").string(), (dir / "state").string(), R"(,"poll_interval_sec":5)"));
    // The command makes the state folder (for its lock) before any pass.
    std::filesystem::create_directories(dir / "state");
    auto loaded = LoadDirectConfig((dir / "config.json").string());
    EXPECT_TRUE(loaded) << loaded.error().message();
    if (loaded) cfg = *loaded;
    pickup = std::make_unique<Pickup>(nullptr, std::vector<std::string>{(dir / "docs").string()});
    daemon = std::make_unique<Daemon>(
        kb, cfg, *pickup, false,
        Daemon::Hooks{.now = [this] { return now; },
                      .wait = [](Clock::duration) {},
                      .parent_gone = [this] { return parent_gone; },
                      .report = [this](const std::string& r) { reports.push_back(r); }});
  }
  Daemon::StepResult step() {
    standin.Forget();
    return daemon->Step();
  }
  void signal(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ignore = platform::WriteFileAtomic(path, "", 0644, ".signal-");
  }
  size_t healthChecks() const { return standin.server.Requests("/health").size(); }

  TempDir dir;
  KnowledgeBaseStandin standin;
  KnowledgeBase kb{5s, 5s};
  DirectConfig cfg;
  std::unique_ptr<Pickup> pickup;
  Clock::time_point now = Clock::now();
  bool parent_gone = false;
  std::vector<std::string> reports;
  std::unique_ptr<Daemon> daemon;
};

TEST(Daemon, TheFirstStepPassesOverEverything) {
  World w;
  w.signal(SyncNowSignalPath(w.cfg.Manifest));
  const auto first = w.step();
  EXPECT_TRUE(first.passed);
  EXPECT_TRUE(first.whole);
  EXPECT_FALSE(first.retry_now) << "the starting pass reads no signal";
  EXPECT_EQ(first.wake_in, Daemon::kSignalPoll);
  EXPECT_EQ(w.standin.Posts().size(), 3u);
  ASSERT_EQ(w.reports.size(), 1u);
  EXPECT_TRUE(w.reports[0].starts_with("{\n  \"at\": ")) << w.reports[0];
  EXPECT_NE(
      w.reports[0].find("\"folders\": [\n    \"" + (w.dir / "docs").string() + "\"\n  ],\n  \"results\": ["),
      std::string::npos)
      << w.reports[0];
  EXPECT_TRUE(w.reports[0].ends_with("}\n"));
  // The signal left by then is the next step's.
  EXPECT_TRUE(w.step().retry_now);
}

TEST(Daemon, WhetherAStepRunsAPass) {
  struct Case {
    const char* name;
    std::function<void(World&)> before;
    Clock::duration later;
    bool passed, whole, retry_now;
    Clock::duration wake_in;
  } cases[] = {
      {"nothing due yet", [](World&) {}, 4500ms, false, false, false, 500ms},
      {"the interval is up", [](World&) {}, 5s, true, false, false, 1s},
      {"sync now", [](World& w) { w.signal(SyncNowSignalPath(w.cfg.Manifest)); }, 1s, true, true, true, 1s},
      {"release held removals", [](World& w) { w.signal(ReleaseRemovalsSignalPath(w.cfg.Manifest)); }, 1s,
       true, true, true, 1s},
      {"an hour since the last whole walk", [](World&) {}, 1h, true, true, false, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.step().passed);
    c.before(w);
    w.now += c.later;
    const auto got = w.step();
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(got.passed, c.passed);
    EXPECT_EQ(got.whole, c.whole);
    EXPECT_EQ(got.retry_now, c.retry_now);
    EXPECT_EQ(got.wake_in, c.wake_in);
    EXPECT_EQ(w.reports.size(), c.passed ? 2u : 1u);
    // A signal is seen once.
    EXPECT_FALSE(platform::Exists(SyncNowSignalPath(w.cfg.Manifest)));
    EXPECT_FALSE(platform::Exists(ReleaseRemovalsSignalPath(w.cfg.Manifest)));
  }
}

TEST(Daemon, StopsWhenItsParentIsGone) {
  World w;
  ASSERT_TRUE(w.step().passed);
  w.parent_gone = true;
  w.now += 1h;
  const auto got = w.step();
  EXPECT_TRUE(got.stop);
  EXPECT_FALSE(got.passed);
  EXPECT_EQ(w.daemon->Run(), 0);
  EXPECT_EQ(w.reports.size(), 1u);
}

TEST(Daemon, ReleasedRemovalsGoThroughOncePastTheGuard) {
  World w;
  ASSERT_TRUE(w.step().passed);
  std::filesystem::remove(w.dir / "docs/a.md");
  std::filesystem::remove(w.dir / "docs/b.md");
  w.now += 5s;
  ASSERT_TRUE(w.step().passed);
  EXPECT_TRUE(w.standin.Posts().empty()) << "two of three gone: held back";

  w.signal(ReleaseRemovalsSignalPath(w.cfg.Manifest));
  w.now += 1s;
  ASSERT_TRUE(w.step().passed);
  EXPECT_EQ(w.standin.Posts().size(), 2u);
  EXPECT_EQ(w.cfg.MaxRemoved, 0.4) << "the guard applies again";
}

TEST(Daemon, AnUnreachableKnowledgeBaseIsLeftAloneUntilAskedByHand) {
  World w;
  w.standin.SetHealthStatus(503);
  ASSERT_TRUE(w.step().passed);
  EXPECT_EQ(w.healthChecks(), 1u);

  w.now += 5s;
  const auto paused = w.step();
  EXPECT_TRUE(paused.passed);
  EXPECT_EQ(paused.exit_code, 1);
  EXPECT_EQ(w.healthChecks(), 0u) << "within its back-off the account is not even asked";

  w.standin.SetHealthStatus(200);
  w.signal(SyncNowSignalPath(w.cfg.Manifest));
  w.now += 1s;
  const auto asked = w.step();
  EXPECT_EQ(asked.exit_code, 0);
  EXPECT_EQ(w.healthChecks(), 1u);
  EXPECT_EQ(w.standin.Posts().size(), 3u);
}

}  // namespace
}  // namespace collector
