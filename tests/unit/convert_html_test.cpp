/*
 * Checks how web pages turn into text: their layout, their character set and their limits. Layout
 * cases go through page(), which calls ConvertToText and folds an error into the string, so a
 * failure shows up in the comparison. Character-set and option cases call HtmlToText directly,
 * because they need HtmlOptions, and then apply NormalizeText themselves. The last test feeds in
 * very deep and very large input to see that the output stays bounded.
 */
#include "collector/convert/html.hpp"

#include <gtest/gtest.h>

#include "collector/convert/convert.hpp"
#include "collector/convert/table.hpp"

namespace collector {
namespace {

std::string page(std::string_view name, std::string_view bytes) {
  auto text = ConvertToText(name, bytes);
  if (!text) return "error: " + text.error().Message();
  return *text;
}

TEST(ConvertHtmlTest, PageShapes) {
  struct Case {
    const char* What;
    std::string Html;
    std::string Text;  // after ConvertToText
  } cases[] = {
      {"title first, headings as #, paragraphs apart",
       "<html><head><title>報告</title><meta name=x content=y></head><body><h2>概要</h2><p>第一段"
       "</p><p>第二段</p></body></html>",
       "# 報告\n\n## 概要\n\n第一段\n\n第二段"},
      {"bare fragment, link text kept, entities decoded",
       "<b>bold</b> and <a href=\"http://x\">the link</a> &amp; &lt;tag&gt;&nbsp;end",
       "bold and the link & <tag> end"},
      {"scripts, styles, noscript, templates and the head's other content skipped",
       "<head><style>p{}</style><script>var a = 1;</script><link rel=x></head><body><script>b()</script>"
       "<noscript>enable js</noscript><template><p>tpl</p></template><p>shown</p></body>",
       "shown"},
      {"hidden attribute and display:none skipped with their content",
       "<p>a</p><div hidden><p>secret</p></div><span style=\"color:red; DISPLAY : None\">gone</span>"
       "<p style=\"display:block\">b</p>",
       "a\n\nb"},
      {"white space collapses, none at line start", "<p>  one\n   two\t\tthree  </p>", "one two three"},
      {"a source line end between CJK characters is no space", "<p>中文\n句子 and\nEnglish</p>",
       "中文句子 and English"},
      {"line breaks and preformatted text",
       "<p>line one<br>line two</p><pre>  keep   this\n    indented</pre>",
       "line one\nline two\n\n  keep   this\n    indented"},
      {"bullet and numbered lists, nesting indented",
       "<ul><li>a<ul><li>a1</li></ul></li><li>b</li></ul><ol><li>one</li><li>two</li></ol>",
       "- a\n  - a1\n- b\n\n1. one\n2. two"},
      {"empty list items leave nothing", "<ul><li></li><li> </li><li>x</li></ul>", "- x"},
      {"table as a pipe table",
       "<table><tr><th>名稱</th><th>數量</th></tr><tr><td>筆電</td><td>2</td></tr></table>",
       "| 名稱 | 數量 |\n| --- | --- |\n| 筆電 | 2 |"},
      {"a cell's pipe escaped, its lines joined",
       "<table><tr><td>a|b</td><td><p>x</p><p>y</p></td></tr></table>", "| a\\|b | x y |"},
      {"a table in a table lays the outer one out as blocks",
       "<table><tr><td><p>side</p></td><td><table><tr><td>k</td><td>v</td></tr></table></td></tr></table>",
       "side\n\n| k | v |"},
      {"a title inside an SVG picture is no page title",
       "<body><svg><title>tooltip</title></svg><p>text</p></body>", "text"},
      {"ruby readings left out", "<p><ruby>漢字<rp>(</rp><rt>かんじ</rt><rp>)</rp></ruby>です</p>",
       "漢字です"},
      {"form controls: select options skipped",
       "<form><select><option>台北</option><option>高雄</option></select><p>送出</p></form>", "送出"},
  };
  // The whole output is compared, so a lost or doubled blank line fails as surely as a lost word.
  // That is also how skipped content is checked: the text of a script, a hidden element or a
  // select list must leave no trace, not even an empty block.
  for (const auto& c : cases) {
    EXPECT_EQ(page("page.html", c.Html), c.Text) << c.What;
  }
}

TEST(ConvertHtmlTest, CharacterSets) {
  // "中文" in Big5 is A4 A4 A4 E5; "日本" in Shift_JIS is 93 FA 96 7B.
  const std::string big5 = "\xA4\xA4\xA4\xE5";
  // The cases fix an order of precedence: a byte-order mark beats the caller's hint, and the hint
  // beats the page's own label. A label is still overruled when the bytes read as UTF-8, as in the
  // page marked big5. The iso-8859-1 page expects curly quotes for 93 and 94, which is the
  // windows-1252 reading. The UTF-16 string is built with an explicit length of 12 because it
  // contains NUL bytes that would otherwise end it early.
  struct Case {
    const char* What;
    std::string Bytes;
    std::string Hint;
    std::string Text;
  } cases[] = {
      {"meta charset", "<html><head><meta charset=\"big5\"></head><body><p>" + big5 + "</p></body></html>",
       "", "中文"},
      {"http-equiv label",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=x-big5\"><p>" + big5, "", "中文"},
      {"no label: Big5 guessed", "<p>" + big5 + "</p>", "", "中文"},
      {"no label: UTF-8", "<p>中文</p>", "", "中文"},
      {"Shift_JIS label", "<meta charset=shift_jis><p>\x93\xFA\x96\x7B</p>", "", "日本"},
      {"hint wins over meta", "<meta charset=utf-8><p>" + big5 + "</p>", "big5", "中文"},
      {"byte-order mark wins over the hint", std::string("\xFF\xFE<\0p\0>\0-N\x87\x65", 12), "big5", "中文"},
      {"a wrong label on UTF-8 text", "<meta charset=big5><p>中文</p>", "", "中文"},
      {"Latin-1 page", "<meta charset=iso-8859-1><p>caf\xE9 \x93quoted\x94</p>", "", "café “quoted”"},
      {"XML declaration's encoding",
       "<?xml version=\"1.0\" encoding=\"big5\"?><html><p>" + big5 + "</p></html>", "", "中文"},
      {"a stray byte in a Big5 page costs one character",
       "<meta charset=big5><p>" + big5 + "\xFF" + big5 + "</p>", "", "中文\xEF\xBF\xBD中文"},
      {"unknown label: guessed", "<meta charset=no-such-set><p>" + big5 + "</p>", "", "中文"},
  };
  for (const auto& c : cases) {
    HtmlOptions options;
    options.CharsetHint = c.Hint;
    EXPECT_EQ(NormalizeText(HtmlToText(c.Bytes, options)), c.Text) << c.What;
  }
}

TEST(ConvertHtmlTest, OptionsAndEmptyPages) {
  HtmlOptions no_title;
  no_title.Title = false;
  EXPECT_EQ(NormalizeText(HtmlToText("<title>T</title><p>body</p>", no_title)), "body");
  // A page with markup but no text is an error, ErrNoText, and not an empty string.
  auto empty =
      ConvertToText("x.htm", "<html><head><title></title><script>x</script></head><body></body></html>");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrNoText()));
  // The extension is matched without regard to case.
  EXPECT_EQ(page("x.XHTML",
                 "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>x</p>"
                 "</body></html>"),
            "x");
}

// Deep nesting and wide tables stay bounded: output grows with the text,
// the table caps hold.
TEST(ConvertHtmlTest, HostileStructure) {
  // None of these tags is closed. Each round adds 28 bytes, 2.8 million in all, around a single
  // word of text. Nested lists are normally indented by level, so writing an indent for each of
  // the 100,000 levels would add up to billions of spaces; the size check rules that out.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div><ul><li><table><tr><td>";
  deep += "core";
  auto text = ConvertToText("deep.html", deep);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("core"), std::string::npos);
  EXPECT_LT(text->size(), deep.size());

  // One row goes past the column limit and the row count goes past the row limit, so both notes
  // must appear in the same output. The input is sized from the constants while the expected notes
  // spell out 500 and 256, so changing a limit may mean changing these strings.
  std::string wide = "<table><tr>";
  for (size_t i = 0; i < kTableColumnLimit + 10; ++i) wide += "<td>c</td>";
  wide += "</tr>";
  for (size_t i = 0; i < kTableRowLimit + 10; ++i) wide += "<tr><td>r</td></tr>";
  wide += "</table>";
  text = ConvertToText("wide.html", wide);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("(表格過大,只取前 500 列)"), std::string::npos);
  EXPECT_NE(text->find("(表格過寬,只取前 256 欄)"), std::string::npos);
}

}  // namespace
}  // namespace collector
