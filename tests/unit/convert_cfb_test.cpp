/*
 * Builds compound files in memory, overwrites chosen links or fields in some of them, and checks
 * how CompoundFile opens and reads the result. ReadStream returns a stream's bytes, while
 * ViewStream returns a view of them, and the two must agree in content and in errors. The offsets
 * assume 512-byte sectors after a 512-byte header, so sector n starts at (n + 1) * 512, and
 * directory entries of 128 bytes.
 */
#include "collector/convert/cfb.hpp"

#include <gtest/gtest.h>

#include "tests/support/cfb_builder.hpp"

namespace collector {
namespace {

using testing_cfb::BuildCompound;
using testing_cfb::FatSlot;
using testing_cfb::Put32;

// The period 251 does not divide the sector size, so neighbouring sectors differ and a swapped or
// repeated one shows up: the second sector starts 512 % 251 = 10 steps into the pattern.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

TEST(CompoundFileTest, ReadsRegularMiniAndNestedStreams) {
  // The format keeps streams under 4096 bytes in the mini stream. 100 falls there, while 5000 and
  // exactly 4096 use regular sectors.
  const std::string big = pattern(5000, 'a'), small = pattern(100, 'x'), deep = pattern(4096, 'd');
  auto built = BuildCompound({{"WordDocument", big}, {"1Table", small}, {"sub/Inner", deep}, {"Empty", ""}});
  auto file = CompoundFile::Open(built.Bytes);
  ASSERT_TRUE(file) << file.error().Message();
  struct Case {
    const char* Path;
    const std::string* Want;
  } cases[] = {{"WordDocument", &big}, {"1table", &small}, {"SUB/inner", &deep}, {"/sub//Inner", &deep}};
  // The paths show that names match in any case and that leading or doubled slashes are ignored.
  for (const auto& c : cases) {
    auto data = file->ReadStream(std::string_view(c.Path));
    ASSERT_TRUE(data) << c.Path << ": " << data.error().Message();
    EXPECT_EQ(*data, *c.Want) << c.Path;
    std::string storage;
    auto view = file->ViewStream(std::string_view(c.Path), storage);
    ASSERT_TRUE(view) << c.Path << ": " << view.error().Message();
    EXPECT_EQ(*view, *c.Want) << c.Path;
  }
  // A regular stream in consecutive sectors is shown in place, not copied.
  std::string storage;
  auto view = file->ViewStream(std::string_view("WordDocument"), storage);
  ASSERT_TRUE(view);
  EXPECT_TRUE(storage.empty());
  // The view points into built.Bytes itself, so those bytes must outlive it.
  EXPECT_EQ(view->data(), built.Bytes.data() + (size_t{built.Start["WordDocument"]} + 1) * 512);
  auto empty = file->ReadStream(std::string_view("Empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto missing = file->ReadStream(std::string_view("Nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "複合文件缺少 Nothing");
  std::vector<std::string> names;
  for (uint32_t k : file->Children(CompoundFile::kRoot)) names.push_back(file->At(k).Name);
  // Only direct children are listed: Inner belongs to sub and is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"WordDocument", "1Table", "sub", "Empty"}));
  EXPECT_TRUE(file->Children(*file->Find("WordDocument")).empty());
}

// Damaged containers fail with a message, never hang or read out of bounds.
TEST(CompoundFileTest, DamagedChainsFail) {
  const std::string big = pattern(3000, 'a');
  struct Case {
    const char* What;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    void (*Damage)(testing_cfb::Built&);
    const char* Message;  // a part of the error
  } cases[] = {
      {"regular chain loops",
       [](testing_cfb::Built& b) {
         // Sector three links back to sector one. 6000 bytes need twelve sectors, so the reader
         // meets the loop before it has enough data.
         uint32_t s = b.Start["Big"];
         Put32(b.Bytes, FatSlot(b.Bytes, s + 2), s);
       },
       "磁區鏈結成環"},
      {"regular chain leaves the table",
       [](testing_cfb::Built& b) { Put32(b.Bytes, FatSlot(b.Bytes, b.Start["Big"]), 0x00FFFFFF); },
       "超出範圍"},
      {"chain ends before the size",
       [](testing_cfb::Built& b) { Put32(b.Bytes, FatSlot(b.Bytes, b.Start["Big"] + 1), testing_cfb::kEnd); },
       "磁區鏈結卻先結束"},
      {"file cut short", [](testing_cfb::Built& b) { b.Bytes.resize(512 * 3); }, "複合文件損壞"},
      {"directory sector out of range", [](testing_cfb::Built& b) { Put32(b.Bytes, 0x30, 5000); },
       "超出範圍"},
      {"FAT sector count beyond the file", [](testing_cfb::Built& b) { Put32(b.Bytes, 0x2C, 90000); },
       "配置表磁區數超出檔案"},
      {"DIFAT chain loops",
       [](testing_cfb::Built& b) {
         // The header lists 109 FAT sectors and a DIFAT sector 127 more. 300 exceeds their sum of
         // 236, so the next link has to be followed.
         Put32(b.Bytes, 0x2C, 300);     // more FAT sectors than the header and one DIFAT sector list
         Put32(b.Bytes, 0x44, 0);       // DIFAT at sector 0 ...
         Put32(b.Bytes, 512 + 508, 0);  // ... which names itself as next
         // The file grows to 400 sectors' length so that a count of 300 is not refused as larger
         // than the file, which would hide the loop.
         b.Bytes.resize(512 * 400, '\0');
       },
       "DIFAT 鏈結成環"},
      {"bad byte order", [](testing_cfb::Built& b) { Put32(b.Bytes, 0x1C, 0xFEFF); }, "位元組順序"},
      {"stream size beyond the cap",
       [](testing_cfb::Built& b) {
         // Directory entry 1 (Big) claims 4 GiB.
         size_t dir = (size_t{testing_cfb::Get32(b.Bytes, 0x30)} + 1) * 512;
         // 0x78 is the place of the stream size within the entry, and entry 1 starts 128 bytes
         // into the directory.
         Put32(b.Bytes, dir + 128 + 0x78, 0xFFFFFFF0);
       },
       "串流過大"},
  };
  for (const auto& c : cases) {
    // The doubled pattern gives 6000 bytes; 3000 alone would land in the mini stream and miss the
    // regular chain.
    auto built = BuildCompound({{"Big", big + big}, {"Small", "tiny"}});
    c.Damage(built);
    auto file = CompoundFile::Open(built.Bytes);
    // Some damage stops Open and some only shows when the stream is read, so both errors are
    // gathered into one result.
    base::Result<std::string> data =
        file ? file->ReadStream(std::string_view("Big")) : base::Fail(file.error());
    ASSERT_FALSE(data) << c.What;
    EXPECT_NE(data.error().Message().find(c.Message), std::string::npos)
        << c.What << ": " << data.error().Message();
    // Without an opened file there is nothing to view.
    if (!file) continue;
    std::string storage;
    auto view = file->ViewStream(std::string_view("Big"), storage);
    ASSERT_FALSE(view) << c.What;
    EXPECT_EQ(view.error().Message(), data.error().Message()) << c.What;
  }
}

// A stream whose sectors are out of order reads in chain order, viewed or read.
TEST(CompoundFileTest, OutOfOrderSectorsReadInChainOrder) {
  const std::string big = pattern(6000, 'a');
  auto built = BuildCompound({{"Big", big}, {"Small", "tiny"}});
  // Swap the stream's second and third sectors, and their links.
  uint32_t s = built.Start["Big"];
  // Sector s + 1 starts at (s + 2) * 512. Both sectors are copied out before either is
  // overwritten.
  std::string second = built.Bytes.substr((size_t{s} + 2) * 512, 512);
  std::string third = built.Bytes.substr((size_t{s} + 3) * 512, 512);
  built.Bytes.replace((size_t{s} + 2) * 512, 512, third);
  built.Bytes.replace((size_t{s} + 3) * 512, 512, second);
  // The chain now runs s, s + 2, s + 1, s + 3, which restores the original order of the content.
  Put32(built.Bytes, FatSlot(built.Bytes, s), s + 2);
  Put32(built.Bytes, FatSlot(built.Bytes, s + 2), s + 1);
  Put32(built.Bytes, FatSlot(built.Bytes, s + 1), s + 3);
  auto file = CompoundFile::Open(built.Bytes);
  ASSERT_TRUE(file) << file.error().Message();
  auto data = file->ReadStream(std::string_view("Big"));
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, big);
  std::string storage;
  auto view = file->ViewStream(std::string_view("Big"), storage);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(*view, big);
  // Sectors that are not consecutive cannot be shown in place, so the view lies in the caller's
  // buffer, which must outlive it.
  EXPECT_EQ(view->data(), storage.data());
}

TEST(CompoundFileTest, MiniChainLoopFails) {
  // 300 bytes take five mini sectors of 64 bytes, numbered 0 to 4.
  auto built = BuildCompound({{"Small", pattern(300, 's')}});
  auto file = CompoundFile::Open(built.Bytes);
  ASSERT_TRUE(file);
  // Reading works before the patch, so the later failure comes from the changed link alone.
  ASSERT_TRUE(file->ReadStream(std::string_view("Small")));
  // The mini FAT is the second regular chain: after the mini stream's 1 sector.
  size_t mini_fat = (size_t{testing_cfb::Get32(built.Bytes, 0x3C)} + 1) * 512;
  Put32(built.Bytes, mini_fat + 4 * 2, 0);  // mini sector 2 points back to 0
  file = CompoundFile::Open(built.Bytes);
  // Opening still succeeds; the loop is found only when the stream is read.
  ASSERT_TRUE(file);
  auto data = file->ReadStream(std::string_view("Small"));
  ASSERT_FALSE(data);
  EXPECT_NE(data.error().Message().find("磁區鏈結成環"), std::string::npos) << data.error().Message();
}

TEST(CompoundFileTest, DirectoryCyclesEndTheWalk) {
  auto built = BuildCompound({{"A", "1"}, {"B", "2"}});
  size_t dir = (size_t{testing_cfb::Get32(built.Bytes, 0x30)} + 1) * 512;
  // Entry 0 is the root, 1 is A and 2 is B. The fields at 0x44, 0x48 and 0x4C hold the left
  // sibling, right sibling and child.
  Put32(built.Bytes, dir + 2 * 128 + 0x48, 1);  // B's right sibling is A again
  Put32(built.Bytes, dir + 1 * 128 + 0x44, 1);  // A is its own left sibling
  Put32(built.Bytes, dir + 1 * 128 + 0x4C, 0);  // and the root is A's child
  auto file = CompoundFile::Open(built.Bytes);
  ASSERT_TRUE(file);
  // A and B are each listed once, although the links lead back to A.
  EXPECT_EQ(file->Children(CompoundFile::kRoot).size(), 2u);
  // The link from A to the root must not make a path through A resolve.
  EXPECT_FALSE(file->Find("A/Root Entry/A"));
}

TEST(CompoundFileTest, NotACompoundFile) {
  // Input shorter than a header, another format's signature and plain zeros all have to give the
  // same message.
  for (std::string bytes : {std::string(), std::string("PK\x03\x04 not ole"), std::string(4096, '\0')}) {
    auto file = CompoundFile::Open(bytes);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), "不是 OLE 複合文件");
  }
}

}  // namespace
}  // namespace collector
