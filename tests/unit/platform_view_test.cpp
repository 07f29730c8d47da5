#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "collector/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using testing_support::TempDir;

// Sizes around a page's end decide between a mapping and a read: either
// way the text is the file's and the padding after it is readable.
TEST(ViewFileTest, TextAndPaddingAtEverySizeNearAPageEnd) {
  TempDir dir;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kPadding = 64;
  for (size_t size : {size_t{0}, size_t{1}, page - kPadding - 1, page - kPadding, page - kPadding + 1,
                      page - 1, page, page + 1, 3 * page + 100}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    dir.Write("f.json", text);
    auto view = ViewFile(dir / "f.json", kPadding);
    ASSERT_TRUE(view.has_value()) << view.error().Message();
    EXPECT_EQ(view->Text(), text);
    // Moved views keep their text; the padding is within reach.
    FileView moved = std::move(*view);
    EXPECT_EQ(moved.Text(), text);
    volatile char last = moved.Text().data()[size + kPadding - 1];
    (void)last;
  }
}

TEST(ViewFileTest, ErrorsAreThoseOfAPlainRead) {
  TempDir dir;
  auto missing = ViewFile(dir / "missing.json", 64);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Kind(), base::ErrorKind::NotExist);
  EXPECT_EQ(missing.error().Message(), ReadFile(dir / "missing.json", 64).error().Message());
  std::filesystem::create_directories(dir / "sub");
  auto folder = ViewFile(dir / "sub", 64);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), ReadFile(dir / "sub", 64).error().Message());
}

// Another program truncating the file after it was read (as a manifest
// being replaced by hand) must not kill the reader: the text is its own.
TEST(ViewFileTest, TextOutlivesATruncationOfTheFile) {
  TempDir dir;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string text(3 * page + 100, 'm');
  dir.Write("manifest.json", text);
  auto view = ViewFile(dir / "manifest.json", 64);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(::truncate((dir / "manifest.json").c_str(), 0), 0);
  size_t count = 0;
  for (char c : view->Text()) count += c == 'm' ? 1 : 0;
  EXPECT_EQ(count, text.size());
}

// The read goes straight into the string sized by the file's length: a
// large file comes back whole, with room for the padding asked for, and a
// file whose length says nothing (as those under /proc) is read to its end.
TEST(ReadFileTest, WholeFileWhateverItsLengthSays) {
  TempDir dir;
  std::string big((size_t{5} << 20) + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  dir.Write("big.bin", big);
  for (size_t spare : {size_t{0}, size_t{64}}) {
    SCOPED_TRACE(spare);
    auto got = ReadRegularFile(dir / "big.bin", int64_t{6} << 20, spare);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(*got == big);
    EXPECT_GE(got->capacity(), big.size() + spare);
  }
  auto status = ReadFile(fs::path("/proc/self/status"));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
  EXPECT_TRUE(status->ends_with("\n"));
  // Past the limit it is still refused, whether its length said so or not.
  auto limited = ReadRegularFile(fs::path("/proc/self/status"), 100);
  ASSERT_FALSE(limited.has_value());
  EXPECT_NE(limited.error().Message().find("超過上限 100 位元組"), std::string::npos);
}

// State files are read by the rules documents are read by: only a regular
// file, never blocking, never more than the limit.
TEST(ReadRegularFileTest, OnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  dir.Write("ok.json", "{}");
  dir.Write("big.json", std::string(2000, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
  std::filesystem::create_symlink(dir / "ok.json", dir / "link.json");
  std::filesystem::create_directories(dir / "sub");
  struct Case {
    const char* name;
    bool ok;
    const char* says;
  } cases[] = {
      {"ok.json", true, ""},
      {"link.json", true, ""},  // a link to a regular file is followed
      {"fifo.json", false, "不是一般檔案"},
      {"zero.json", false, "不是一般檔案"},
      {"sub", false, "不是一般檔案"},
      {"big.json", false, "超過上限 1000 位元組"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadRegularFile(dir / c.name, 1000);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, "{}");
    } else {
      EXPECT_NE(got.error().Message().find(c.says), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_TRUE(ReadRegularFile(dir / "missing.json", 1000).error().IsKind(base::ErrorKind::NotExist));
}

}  // namespace
}  // namespace platform
