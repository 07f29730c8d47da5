#include <gtest/gtest.h>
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

}  // namespace
}  // namespace platform
