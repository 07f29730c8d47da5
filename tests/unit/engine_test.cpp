// The engine's own rules, in process: when a text layer stands, the
// request's fields, EXIF orientation and the size check of pictures.
#include <gtest/gtest.h>

#include "collector/convert/engine_protocol.hpp"
#include "collector/engine/engine.hpp"
#include "collector/engine/image.hpp"

namespace collector::engine {
namespace {

TEST(EngineTest, UsableTextLayer) {
  struct Case {
    std::string Text;
    bool Usable;
  } cases[] = {
      {"", false},
      {"  \n\t ", false},
      {"123456789", false},           // nine characters
      {"1 2 3 4 5 6 7 8 9 0", true},  // ten, spaces not counted
      {"繁體中文的文字層十個字", true},
      {std::string(9, 'a') + "\x01", true},       // one control in ten: 10% is not more
      {std::string(8, 'a') + "\x01\x02", false},  // two in ten
      {std::string(95, 'a') + "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", true},  // 5%
      {"\xee\x80\x80\xee\x80\x81\xee\x80\x82 abcdefghij", false},  // 3 private use in 13
      {std::string(20, 'x') + "\xff\xfe", true},                   // 2 bad bytes in 22
  };
  for (const auto& c : cases) EXPECT_EQ(UsableTextLayer(c.Text), c.Usable) << c.Text;
}

TEST(EngineTest, Utf8FromUtf16) {
  using U = std::basic_string<unsigned short>;
  struct Case {
    U In;
    std::string Out;
  } cases[] = {
      {U{'a', 0, 'b'}, "ab"},                           // NULs dropped
      {U{0xE9, 0x4E2D, 0x3000}, "\u00E9\u4E2D\u3000"},  // two and three bytes
      {U{0xD83D, 0xDE00, 'x'}, "\U0001F600x"},          // a pair is one rune
      {U{0xD83D, 'x', 0xDE00}, "\uFFFDx\uFFFD"},        // lone halves
      {U{'a', 0xD800}, "a\uFFFD"},                      // a high half at the end
  };
  std::string out = "left from the page before";
  for (const auto& c : cases) {
    Utf8FromUtf16(c.In, &out);
    EXPECT_EQ(out, c.Out) << c.Out;
  }
}

TEST(EngineTest, RequestRoundTripAndLanguages) {
  Request r{.Kind = "image", .From = 3, .Languages = "chi_tra+jpn_vert", .MaxOcrPages = 7};
  Request back = ParseRequest(FormatRequest(r));
  EXPECT_EQ(back.Kind, "image");
  EXPECT_EQ(back.From, 3);
  EXPECT_EQ(back.Languages, "chi_tra+jpn_vert");
  EXPECT_EQ(back.MaxOcrPages, 7);
  for (const char* good : {"eng", "chi_tra+eng", "jpn_vert"}) EXPECT_TRUE(ValidLanguages(good)) << good;
  for (const char* bad : {"", "+eng", "eng+", "eng++chi_tra", "../eng", "eng chi", "eng/x"}) {
    EXPECT_FALSE(ValidLanguages(bad)) << bad;
  }
}

// A JPEG start with an EXIF block giving `orientation` (big- or
// little-endian TIFF inside).
std::string jpegWithOrientation(int orientation, bool little) {
  std::string tiff =
      little ? std::string("II\x2a\x00\x08\x00\x00\x00", 8) : std::string("MM\x00\x2a\x00\x00\x00\x08", 8);
  auto u16 = [&](uint32_t v) {
    char a = static_cast<char>(v & 0xFF), b = static_cast<char>((v >> 8) & 0xFF);
    tiff += little ? a : b;
    tiff += little ? b : a;
  };
  u16(1);
  u16(0x0112), u16(3);
  tiff += little ? std::string("\x01\x00\x00\x00", 4) : std::string("\x00\x00\x00\x01", 4);
  u16(static_cast<uint32_t>(orientation)), u16(0);
  tiff += std::string(4, '\0');
  std::string app1 = "Exif" + std::string(2, '\0') + tiff;
  size_t len = app1.size() + 2;
  return std::string("\xff\xd8\xff\xe1", 4) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) +
         app1 + std::string("\xff\xda\x00\x02", 4);
}

TEST(EngineTest, JpegExifOrientation) {
  for (int o : {1, 3, 6, 8}) {
    EXPECT_EQ(JpegExifOrientation(jpegWithOrientation(o, true)), o);
    EXPECT_EQ(JpegExifOrientation(jpegWithOrientation(o, false)), o);
  }
  EXPECT_EQ(JpegExifOrientation(jpegWithOrientation(9, true)), 1);
  EXPECT_EQ(JpegExifOrientation(std::string("\xff\xd8\xff\xe1\xff\xff", 6)),
            1);  // block longer than the file
  EXPECT_EQ(JpegExifOrientation("\xff\xd8"), 1);
}

TEST(EngineTest, PictureOpenRefusesUnknownBytes) {
  EXPECT_FALSE(Picture::Open("hello, world, not a picture").has_value());
  EXPECT_FALSE(Picture::Open("").has_value());
}

}  // namespace
}  // namespace collector::engine
