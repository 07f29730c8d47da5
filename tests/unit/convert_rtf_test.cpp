/*
 * Tests the RTF reader on documents written inline as string literals. The main table runs through
 * ConvertToText and compares the whole result, covering character sets, Unicode escapes, skipped
 * destinations, tables and HTML wrapped in RTF. The other tests cover rejected or empty input,
 * then very deep nesting, truncation at each byte and tables over the row cap, where what matters
 * is that the reader returns in bounded time and keeps the text it can.
 */
#include "collector/convert/rtf.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "collector/convert/convert.hpp"

namespace collector {
namespace {

TEST(ConvertRtfTest, Text) {
  struct Case {
    const char* What;
    std::string Rtf;
    // In the \bin4 case the four bytes after the delimiting space, "}}{{", are data. The next
    // brace closes the picture group, and b is body text again.
    std::string Text;  // after ConvertToText
  } cases[] = {
      {"Big5 bytes through \\ansicpg950", "{\\rtf1\\ansi\\ansicpg950 \\'a4\\'a4\\'a4\\'e5\\par}", "中文"},
      // "功" is A5 5C: its second byte is a backslash, written escaped.
      {"Big5 trail byte written as \\\\", "{\\rtf1\\ansi\\ansicpg950 \\'a5\\\\\\'a5\\'5c}", "功功"},
      {"GBK", "{\\rtf1\\ansi\\ansicpg936 \\'d6\\'d0\\'ce\\'c4}", "中文"},
      {"Shift_JIS", "{\\rtf1\\ansi\\ansicpg932 \\'92\\'86\\'95\\'b6}", "中文"},
      {"Windows-1252 by default", "{\\rtf1\\ansi caf\\'e9 \\'93q\\'94}", "café “q”"},
      {"font character set over the document's",
       "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fcharset136 PMingLiU;}}"
       "\\f0 a{\\f1 \\'a4\\'a4}b}",
       "a中b"},
      {"default font's character set",
       "{\\rtf1\\ansi\\deff1{\\fonttbl{\\f1\\fcharset128 MS Mincho;}}\\'82\\'a0}", "あ"},
      {"\\u with one fallback character", "{\\rtf1 \\u20013?\\u25991?}", "中文"},
      {"\\uc2 skips a double-byte fallback", "{\\rtf1\\ansicpg950\\uc2 \\u20013\\'a4\\'a4 x}", "中 x"},
      {"\\uc0 skips nothing", "{\\rtf1\\uc0\\u20013 ab}", "中ab"},
      {"negative \\u and a surrogate pair", "{\\rtf1\\uc0 \\u-3\\u-10179\\u-8704}", "\xEF\xBF\xBD😀"},
      {"fallback skipping ends with the group", "{\\rtf1\\uc3{\\u20013}x}", "中x"},
      {"destinations left out",
       "{\\rtf1{\\fonttbl{\\f0 Times;}}{\\colortbl;\\red0\\green0\\blue0;}{\\stylesheet{\\s1 Heading;}}"
       "{\\info{\\title T}{\\author A}}{\\*\\generator Writer;}{\\*\\unknown hidden}"
       "{\\pict\\pngblip 89504e47}{\\object{\\*\\objdata 0102}}{\\header head}Body}",
       "Body"},
      {"field result kept, instruction left out",
       "{\\rtf1{\\field{\\*\\fldinst HYPERLINK \"http://x\"}{\\fldrslt link}}}", "link"},
      {"\\bin data with braces skipped", "{\\rtf1 a{\\pict\\bin4 }}{{}b}", "ab"},
      {"paragraphs, lines and tabs", "{\\rtf1 one\\par two\\line three\\tab four\\par\\par\\par five}",
       "one\ntwo\nthree\tfour\n\nfive"},
      {"symbols", "{\\rtf1 a\\~b\\-c\\_d\\{e\\}\\emdash\\bullet}", "a bc-d{e}—•"},
      {"table as rows",
       "{\\rtf1 before\\par\\trowd\\cellx1000\\cellx2000\\pard\\intbl A\\cell B|\\cell\\row"
       "\\trowd\\pard\\intbl C\\cell D\\par E\\cell\\row\\pard after\\par}",
       "before\n\n| A | B\\| |\n| --- | --- |\n| C | D E |\n\nafter"},
      {"hidden and deleted text left out", "{\\rtf1 a{\\v hidden}b\\deleted gone\\deleted0 c\\v x\\plain d}",
       "abcd"},
      {"a row never closed ends at the next paragraph outside the table",
       "{\\rtf1\\trowd\\intbl a\\cell b\\cell\\row } {\\trowd\\intbl c\\cell d\\pard\\par after}",
       "| a | b |\n| --- | --- |\n| c | d |\n\nafter"},
      {"\\upr shows its Unicode twin", "{\\rtf1{\\upr{ansi text}{\\*\\ud{\\u26481?}}}}", "東"},
      {"encapsulated HTML: tags break lines, \\htmlrtf text left out",
       "{\\rtf1\\ansi\\ansicpg932\\fromhtml1 {\\*\\htmltag19 <html>}{\\*\\htmltag241 <style>p {x}</style>}"
       "{\\*\\htmltag64 <p>}\\htmlrtf {\\htmlrtf0 \\'83\\'65\\'83\\'58\\'83\\'67{\\*\\htmltag84 &nbsp;}"
       "\\htmlrtf \\'81\\'40\\htmlrtf0 x\\htmlrtf\\par}\\htmlrtf0{\\*\\htmltag72 </p>}{\\*\\htmltag64 <p>}two"
       "{\\*\\htmltag72 </p>}}",
       "テスト x\n\ntwo"},
  };
  for (const auto& c : cases) {
    auto text = ConvertToText("a.rtf", c.Rtf);
    ASSERT_TRUE(text.has_value()) << c.What << ": " << text.error().Message();
    EXPECT_EQ(*text, c.Text) << c.What;
  }
}

TEST(ConvertRtfTest, Failures) {
  // The input has to open with the RTF signature; any other start is refused with this exact
  // message.
  EXPECT_EQ(ExtractRTF("plain words").error().Message(), "RTF 格式不符：開頭不是 {\\rtf");
  // A byte-order mark and line breaks before the signature are accepted.
  EXPECT_TRUE(ExtractRTF("\xEF\xBB\xBF\r\n{\\rtf1 x}").has_value());
  // Nothing visible.
  auto empty = ConvertToText("a.RTF", "{\\rtf1{\\fonttbl{\\f0 Arial;}}\\par}");
  // Font names aren't body text and \par alone adds just a break, so nothing is left to return.
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrNoText()));
}

TEST(ConvertRtfTest, BoundedOnHostileInput) {
  // A million nested groups: read past without a stack or memory blow-up;
  // text outside the deep part stays.
  const size_t n = 1000000;
  // The x sits a million groups down and is dropped, while "start" and " end" lie in the outer
  // group and must survive.
  std::string deep = "{\\rtf1 start" + std::string(n, '{') + "x" + std::string(n, '}') + " end}";
  auto start = std::chrono::steady_clock::now();
  auto text = ConvertToText("a.rtf", deep);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "start end");
  // A loose limit, meant to catch running time that grows far faster than the input rather than to
  // measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // Cut anywhere, and with stray braces, a document still reads.
  const std::string doc =
      "{\\rtf1\\ansicpg950{\\fonttbl{\\f0 A;}}\\trowd\\intbl \\'a4\\'a4\\cell\\u20013?\\cell\\row}";
  // Runs from the empty string to the whole document, so cuts also land inside hex escapes,
  // control words and an open table row. Short prefixes may be refused, hence the ignored result:
  // the point is that each call returns.
  for (size_t cut = 0; cut <= doc.size(); ++cut) {
    auto r = ExtractRTF(doc.substr(0, cut));
    (void)r;
  }
  // Closing braces beyond the outermost group and groups left open at the end must both be
  // tolerated.
  EXPECT_TRUE(ExtractRTF("{\\rtf1 }}}}} a {{{").has_value());
  // Rows past the table cap are dropped with the note.
  std::string big = "{\\rtf1 ";
  // Each pass adds one complete one-cell row with no paragraph between, so the 600 rows form a
  // single table, 100 over the cap.
  for (int i = 0; i < 600; ++i) big += "\\trowd\\intbl r\\cell\\row";
  big += "}";
  EXPECT_NE(ConvertToText("a.rtf", big).value().find("(表格過大,只取前 500 列)"), std::string::npos);
}

}  // namespace
}  // namespace collector
