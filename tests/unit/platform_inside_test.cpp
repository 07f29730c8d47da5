/*
 * Tests reading, writing and removing a file named by a path below a root, and the walk over a
 * whole tree. The fixture puts links, a pipe and a socket in the root, next to an outside folder.
 * Tables of paths are then tried against it, and after the writes and removals OutsideUntouched
 * checks that nothing got through a link. The walk tests do without the fixture: they build deep
 * chains of folders and check how many descriptors are held and where the walk stops.
 */
#include "collector/platform/inside.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "collector/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A folder holding one of each kind of entry, with a file and a folder
// outside it that must never be read or written through.
class InsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("outside/victim.md", "victim");
    fs::create_directories(dir_ / "outside/dir");
    dir_.Write("root/doc.md", "document");
    dir_.Write("root/sub/deep.md", "deep");
    fs::create_directories(Root() / "cards");
    fs::create_symlink(dir_ / "outside/victim.md", Root() / "link.md");
    // The target does not exist: a write that followed this link would create outside/new.md,
    // which OutsideUntouched looks for.
    fs::create_symlink(dir_ / "outside/new.md", Root() / "dangling.md");
    fs::create_symlink(dir_ / "outside/dir", Root() / "linkdir");
    ASSERT_EQ(::mkfifo((Root() / "pipe.md").c_str(), 0644), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = (Root() / "sock.md").string();
    // The path must be shorter than the fixed array, not just fit it, so that a zero from the
    // cleared struct still ends it.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    // Binding creates the sock.md entry, which stays on disk after the socket is closed.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  fs::path Root() const { return dir_ / "root"; }
  // One check for each link in the root: the victim's text, the dangling link's target and the
  // linked folder.
  bool OutsideUntouched() const {
    return dir_.Read("outside/victim.md") == "victim" && !fs::exists(dir_ / "outside/new.md") &&
           fs::is_empty(dir_ / "outside/dir");
  }
  TempDir dir_;
};

TEST_F(InsideTest, ReadsOnlyRegularFilesWithoutBlocking) {
  struct Case {
    const char* Rel;
    const char* Want;  // content, or a piece of the error
  } cases[] = {
      {"doc.md", "document"},
      {"sub/deep.md", "deep"},
      {"link.md", "是符號連結，不跟隨"},
      {"dangling.md", "是符號連結，不跟隨"},
      {"linkdir/x.md", "linkdir：是符號連結，不跟隨"},
      {"pipe.md", "不是一般檔案"},
      {"sock.md", "不是一般檔案"},
      {"sub", "不是一般檔案"},
      {"../outside/victim.md", "不可含 . 或 .."},
      {"missing.md", "No such file"},
  };
  for (const auto& c : cases) {
    // Opening a pipe for reading normally waits for a writer, and none comes here, so the time
    // taken is part of the result.
    auto start = std::chrono::steady_clock::now();
    auto got = ReadRegularBelow(Root(), c.Rel);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.Rel;
    // Content and error message go into one string, so the same search serves both kinds of case.
    std::string text = got ? *got : got.error().Message();
    EXPECT_NE(text.find(c.Want), std::string::npos) << c.Rel << ": " << text;
  }
  // "document" has 8 bytes, over the limit of 3: the read fails instead of returning a shortened
  // text.
  auto capped = ReadRegularBelow(Root(), "doc.md", 3);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().Message().find("超過上限 3 位元組"), std::string::npos);
}

// The cases share one root and run in order. With CreateOnly, dangling.md counts as existing
// although its target is missing, because the link itself takes the name.
TEST_F(InsideTest, WritesNeverFollowLinks) {
  struct Case {
    const char* Rel;
    WriteBelowMode How;
    const char* Error;  // nullptr when the write succeeds
  } cases[] = {
      {"cards/new.md", WriteBelowMode::Replace, nullptr},
      {"made/on/the/way.md", WriteBelowMode::Replace, nullptr},
      {"doc.md", WriteBelowMode::Replace, nullptr},
      {"link.md", WriteBelowMode::Replace, "是符號連結，不跟隨"},
      {"dangling.md", WriteBelowMode::Replace, "是符號連結，不跟隨"},
      {"linkdir/card.md", WriteBelowMode::Replace, "是符號連結，不跟隨"},
      {"pipe.md", WriteBelowMode::Replace, "不是一般檔案"},
      {"fresh.md", WriteBelowMode::CreateOnly, nullptr},
      {"doc.md", WriteBelowMode::CreateOnly, "exists"},
      {"dangling.md", WriteBelowMode::CreateOnly, "exists"},
      {"linkdir/tpl.md", WriteBelowMode::CreateOnly, "是符號連結，不跟隨"},
  };
  for (const auto& c : cases) {
    auto written = WriteBelow(Root(), c.Rel, "card", 0644, c.How);
    if (c.Error == nullptr) {
      EXPECT_TRUE(written) << c.Rel << ": " << written.error().Message();
      EXPECT_EQ(dir_.Read(std::string("root/") + c.Rel), "card") << c.Rel;
    } else {
      ASSERT_FALSE(written) << c.Rel;
      EXPECT_NE(written.error().Message().find(c.Error), std::string::npos)
          << c.Rel << ": " << written.error().Message();
    }
  }
  EXPECT_EQ(WriteBelow(Root(), "doc.md", "x", 0644, WriteBelowMode::CreateOnly).error().Kind(),
            base::ErrorKind::Exist);
  EXPECT_TRUE(OutsideUntouched());
  // No temporary file is left beside a replaced card.
  for (const auto& e : fs::directory_iterator(Root() / "cards")) EXPECT_EQ(e.path().filename(), "new.md");
}

TEST_F(InsideTest, RemovesOnlyRegularFiles) {
  EXPECT_TRUE(RemoveRegularBelow(Root(), "doc.md"));
  EXPECT_FALSE(fs::exists(Root() / "doc.md"));
  EXPECT_EQ(RemoveRegularBelow(Root(), "doc.md").error().Kind(), base::ErrorKind::NotExist);
  for (const char* rel : {"link.md", "linkdir/anything.md", "pipe.md", "sub"}) {
    EXPECT_FALSE(RemoveRegularBelow(Root(), rel)) << rel;
  }
  // The failed removal must leave the link itself in place, not just its target.
  EXPECT_TRUE(fs::is_symlink(Root() / "link.md"));
  EXPECT_TRUE(OutsideUntouched());
}

// Descriptors held by a walk stay bounded however deep the tree is, and
// paths longer than the system allows are still walked.
TEST(WalkTest, DescriptorsBoundedAtAnyDepth) {
  TempDir dir;
  fs::path deep = dir.Path();
  for (int i = 0; i < 400; ++i) deep /= "d";
  fs::create_directories(deep);
  dir.Write("top.md", "t");
  auto openFds = [] {
    // The iterator holds a descriptor of its own while it counts, but it does so in both counts,
    // so it cancels out in the difference.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = openFds();
  long most = 0;
  int dirs = 0;
  auto status = Walk(dir.Path(), [&](const WalkEntry& e) -> base::Result<WalkAction> {
    // Measured inside the callback, because the descriptors are held during the walk and given
    // back by its end.
    most = std::max<long>(most, openFds() - before);
    dirs += e.IsDir();
    return WalkAction::Continue;
  });
  ASSERT_TRUE(status) << status.error().Message();
  // The 400 nested folders and the root itself; top.md does not count.
  EXPECT_EQ(dirs, 401);
  // With whole-number division this is 32 + 12 + 2 = 46, far below the 400 that one descriptor per
  // level would take.
  EXPECT_LE(most, 32 + 400 / 32 + 2);
  EXPECT_EQ(openFds(), before);
}

// A tree nested deeper than the walk goes is reported, not followed down to
// the end of the stack.
TEST(WalkTest, DepthIsBounded) {
  TempDir dir;
  // One level at a time, relative to the last: the whole path is longer
  // than the system takes in one call.
  int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  // 1100 levels go past the limit of 1024. The parent is closed as soon as its child is open, so
  // building the tree does not use up descriptors.
  for (int i = 0; i < 1100; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  int failures = 0;
  size_t deepest = 0;
  auto status = Walk(dir.Path(), [&](const WalkEntry& e) -> base::Result<WalkAction> {
    // The level that is too deep reaches the callback as an entry with a failure. The callback
    // continues, so the walk as a whole still succeeds.
    if (e.Failure() != nullptr) {
      ++failures;
      EXPECT_NE(e.Failure()->Message().find("資料夾超過 1024 層"), std::string::npos);
    }
    // Depth is the number of slashes plus one: "d/d/d" has two slashes and lies at level 3.
    deepest =
        std::max(deepest, static_cast<size_t>(std::count(e.RelPath().begin(), e.RelPath().end(), '/')) + 1);
    return WalkAction::Continue;
  });
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(deepest, 1024u);
}

}  // namespace
}  // namespace platform
