/*
 * Drives ConvertToText over OpenDocument files built in memory and compares the text it gives
 * back. Each body goes through content(), which wraps it in a whole content.xml, and odf(), which
 * zips that part with a mimetype and styles.xml; flat .fodt input skips the ZIP. Most expectations
 * are exact strings, so blank lines, heading marks and table padding are part of what is fixed
 * here. The tests hold no state in common beyond the helpers and can run in any order.
 */
#include "collector/convert/odf.hpp"

#include <gtest/gtest.h>

#include "collector/convert/convert.hpp"
#include "collector/convert/table.hpp"
#include "tests/support/zip_builder.hpp"

namespace collector {
namespace {

using testing_zip::BuildZip;

// Spliced into the root element by content() and by the flat document in FlatFiles. A test body
// that uses a further prefix needs its declaration added here, or the XML is no longer
// namespace-well-formed.
constexpr const char* kNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";

// content.xml with `body` inside office:body/office:<kind>.
std::string content(std::string_view kind, std::string_view body) {
  // `kind` goes into both the opening and the closing tag, so "text" gives office:text and
  // "spreadsheet" office:spreadsheet. The word "ignored" inside automatic-styles is a probe: the
  // tests that compare whole texts fail if the reader takes text from outside office:body.
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content ") + kNamespaces +
         "><office:automatic-styles><style>ignored</style></office:automatic-styles><office:body><office:" +
         std::string(kind) + ">" + std::string(body) + "</office:" + std::string(kind) +
         "></office:body></office:document-content>";
}

// The mimetype member comes first and is stored uncompressed, as the OpenDocument package format
// asks. It says "text" for spreadsheets and presentations too, so the expected results must not
// hang on it. The "header text" in styles.xml is in no expected string and would show up as extra
// text if that part were read.
std::string odf(std::string_view kind, std::string_view body) {
  return BuildZip({{"mimetype", "application/vnd.oasis.opendocument.text", ZIP_CM_STORE},
                   {"content.xml", content(kind, body)},
                   {"styles.xml", "<x>header text</x>"}});
}

// Folds a failure into the returned string behind "error: ", so one EXPECT_EQ covers success and
// failure and prints the real message on a mismatch. Failures calls ConvertToText directly, since
// it needs the error object for Is().
std::string convert(std::string_view name, const std::string& bytes) {
  auto text = ConvertToText(name, bytes);
  if (!text) return "error: " + text.error().Message();
  return *text;
}

TEST(ConvertOdfTest, TextDocuments) {
  // Each body is the inside of office:text and each Text the complete result. The crafted space
  // count, 99999999999999999999, does not fit in 64 bits, yet must come out as 64 spaces and not
  // as zero or a parse failure. In the table case the two paragraphs of one cell join with a space
  // ("b c"), and the second row, one cell short, is padded to the width of the first.
  struct Case {
    const char* What;
    std::string Body;
    std::string Text;
  } cases[] = {
      {"headings by outline level, paragraphs on their lines",
       "<text:h text:outline-level=\"2\">標題</text:h><text:p>第一段</text:p><text:p>第二段</text:p>",
       "## 標題\n\n第一段\n第二段"},
      {"spans joined, explicit spaces, tabs and line breaks",
       "<text:p><text:span>國立</text:span><text:span>大學</text:span>a<text:s text:c=\"3\"/>b<text:tab/>c"
       "<text:line-break/>d</text:p>",
       "國立大學a   b\tc\nd"},
      {"a crafted space count is cut", "<text:p>a<text:s text:c=\"99999999999999999999\"/>b</text:p>",
       "a" + std::string(64, ' ') + "b"},
      {"lists with nesting",
       "<text:list><text:list-item><text:p>one</text:p><text:list><text:list-item><text:p>inner</text:p>"
       "</text:list-item></text:list></text:list-item><text:list-item><text:p>two</text:p></text:list-item>"
       "</text:list>",
       "- one\n  - inner\n- two"},
      {"footnotes after the text under a marker",
       "<text:p>claim<text:note><text:note-citation>1</text:note-citation><text:note-body><text:p>source"
       "</text:p></text:note-body></text:note> goes on</text:p>",
       "claim goes on\n\n(註)\nsource"},
      {"tracked deletions, comments, shape titles and binaries left out",
       "<text:tracked-changes><text:changed-region><text:deletion><text:p>deleted</text:p></text:deletion>"
       "</text:changed-region></text:tracked-changes><text:p>kept<office:annotation><dc:creator>me</"
       "dc:creator>"
       "<text:p>comment</text:p></office:annotation><draw:frame><svg:title>shape</svg:title><draw:image>"
       "<office:binary-data>QUJD</office:binary-data></draw:image></draw:frame></text:p>",
       "kept"},
      {"a table as a pipe table",
       "<table:table><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
       "<table:table-cell><text:p>b</text:p><text:p>c</text:p></table:table-cell></table:table-row>"
       "<table:table-row><table:table-cell><text:p>1</text:p></table:table-cell></table:table-row></"
       "table:table>",
       "| a | b c |\n| --- | --- |\n| 1 |  |"},
      {"frame text kept",
       "<text:p><draw:frame><draw:text-box><text:p>boxed</text:p></draw:text-box></draw:frame>after</text:p>",
       "boxed\nafter"},
  };
  for (const auto& c : cases) {
    // The document kind is fixed at "text" here, so a case for a sheet or a slide belongs in the
    // tests below.
    EXPECT_EQ(convert("doc.odt", odf("text", c.Body)), c.Text) << c.What;
  }
}

TEST(ConvertOdfTest, Spreadsheets) {
  // The repeat counts are those of a full-size sheet with little in it. Row one has two cells with
  // text and 1022 empty ones; the x in the third column of the later row sets the table's width to
  // 3. The three empty rows stay because x follows them, while the 1048570 empty rows at the end
  // must be dropped without being expanded.
  const std::string sheet1 =
      "<table:table table:name=\"預算\"><table:table-column table:number-columns-repeated=\"1024\"/>"
      "<table:table-row><table:table-cell><text:p>項目</text:p></table:table-cell><table:table-cell>"
      "<text:p>金額</text:p></table:table-cell><table:table-cell table:number-columns-repeated=\"1022\"/>"
      "</table:table-row>"
      "<table:table-row table:number-rows-repeated=\"3\"><table:table-cell/></table:table-row>"
      "<table:table-row><table:table-cell table:number-columns-repeated=\"2\"/><table:table-cell>"
      "<text:p>x</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell "
      "table:number-columns-repeated=\"1024\"/></table:table-row></table:table>";
  // A sheet without any text gives neither heading nor table, though it still takes a number, as
  // the next sheet shows.
  const std::string empty_sheet =
      "<table:table table:name=\"空\"><table:table-row><table:table-cell/>"
      "</table:table-row></table:table>";
  // There is no table:name, so the heading is made from the position: this is the third table,
  // hence "sheet3" even though the second one printed nothing.
  const std::string sheet3 =
      "<table:table><table:table-row><table:table-cell><text:p>v</text:p>"
      "</table:table-cell></table:table-row></table:table>";
  // Sheets are parted by a blank line. A table of one row has no "| --- |" line under it, which is
  // why the last sheet is just "| v |".
  EXPECT_EQ(convert("book.ods", odf("spreadsheet", sheet1 + empty_sheet + sheet3)),
            "## 預算\n\n| 項目 | 金額 |  |\n| --- | --- | --- |\n|  |  |  |\n|  |  |  |\n|  |  |  |\n|  |  | "
            "x |\n\n"
            "## sheet3\n\n| v |");
}

// Repeated cells and rows with content expand only to the caps, and the
// whole workbook to the table text budget.
TEST(ConvertOdfTest, RepeatedCellBomb) {
  // Longer than the cap on one cell's text, so the cell ends in the cut mark checked last.
  const std::string long_text(3000, 'z');
  std::string sheets;
  // One sheet stands for 4000000000 x 4000000000 cells, about 1.6e19, so the test can finish only
  // if the repeat counts are capped before anything is expanded. The count also exceeds a signed
  // 32-bit integer. With 200 such sheets the limit on the whole workbook is reached after the
  // limits inside a single table.
  for (int i = 0; i < 200; ++i) {
    sheets +=
        "<table:table><table:table-row table:number-rows-repeated=\"4000000000\"><table:table-cell "
        "table:number-columns-repeated=\"4000000000\"><text:p>" +
        long_text + "</text:p></table:table-cell></table:table-row></table:table>";
  }
  const std::string bytes = odf("spreadsheet", sheets);
  auto text = ConvertToText("bomb.ods", bytes);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // Twice the limit leaves room for what comes on top of the table text, such as headings and
  // notes. The four searches below check one cap each: columns, text of a table, text of the
  // workbook, text of a cell.
  EXPECT_LT(text->size(), 2 * kTableTextLimit);
  EXPECT_NE(text->find("(表格過寬,只取前 256 欄)"), std::string::npos);
  EXPECT_NE(text->find("(表格文字過多,只取前"), std::string::npos);
  EXPECT_NE(text->find("(活頁簿文字過多,其餘工作表略過)"), std::string::npos);
  EXPECT_NE(text->find("zzz...(截斷)"), std::string::npos);
}

TEST(ConvertOdfTest, Presentations) {
  // The first title is in full-width letters and must come out as plain "Title". The second page
  // has an empty text box and is left out, but keeps its number, so the third page is headed 投影片
  // 3. Notes follow the slide text under their own label, also when the slide has nothing else.
  // The page name "p1" is not used for the heading.
  const std::string pages =
      "<draw:page draw:name=\"p1\"><draw:frame><draw:text-box><text:p>Ｔｉｔｌｅ</text:p></draw:text-box>"
      "</draw:frame><draw:frame><draw:text-box><text:p>point</text:p></draw:text-box></draw:frame>"
      "<presentation:notes><draw:frame><draw:text-box><text:p>say this</text:p></draw:text-box></draw:frame>"
      "</presentation:notes></draw:page>"
      "<draw:page><draw:frame><draw:text-box/></draw:frame></draw:page>"
      "<draw:page><presentation:notes><draw:frame><draw:text-box><text:p>notes only</text:p></draw:text-box>"
      "</draw:frame></presentation:notes></draw:page>";
  EXPECT_EQ(convert("deck.odp", odf("presentation", pages)),
            "## 投影片 1\n\nTitle\npoint\n\n（備註）\nsay this\n\n## 投影片 3\n\n（備註）\nnotes only");
}

TEST(ConvertOdfTest, FlatFiles) {
  // A flat file is one XML document with the root office:document in place of a ZIP. The title in
  // office:meta stands before the body and must not reach the result.
  const std::string flat =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document ") + kNamespaces +
      "><office:meta><dc:title>meta title</dc:title></office:meta><office:body><office:text>"
      "<text:p>flat text</text:p></office:text></office:body></office:document>";
  EXPECT_EQ(convert("doc.fodt", flat), "flat text");
  // The input breaks off with both elements open. The message names the file type, as there is no
  // content.xml to name here; "error: " comes from convert().
  EXPECT_EQ(convert("doc.fodt", "<office:document><office:body>"),
            "error: 解析 fodt 失敗：xml: line 1: no element found");
}

TEST(ConvertOdfTest, Failures) {
  struct Case {
    const char* What;
    std::string Name;
    std::string Bytes;
    // Compared as a prefix, because the rest of some messages is detail from the ZIP or XML layer
    // that this test does not fix.
    std::string Error;  // message start
  } cases[] = {
      {"not a ZIP archive", "a.odt", "plain bytes", "odt 解壓失敗（可能是檔案損壞）："},
      {"no content part", "a.ods", BuildZip({{"styles.xml", "<x/>"}}), "ods 缺少 content.xml"},
      {"password protected", "a.odp",
       BuildZip({{"META-INF/manifest.xml",
                  "<manifest:manifest xmlns:manifest=\"m\"><manifest:file-entry "
                  "manifest:full-path=\"content.xml\">"
                  "<manifest:encryption-data/></manifest:file-entry></manifest:manifest>"},
                 {"content.xml", "\x01\x02 scrambled"}}),
       "odp 有密碼保護，無法讀取"},
      {"malformed content", "a.odt", BuildZip({{"content.xml", "<office:document-content><a></b>"}}),
       "解析 content.xml 失敗：xml: line 1: mismatched tag"},
      {"content member of an unsupported method", "a.odt",
       BuildZip({{"content.xml", content("text", "<text:p>x</text:p>"), ZIP_CM_BZIP2}}),
       "讀 content.xml 失敗："},
  };
  // The order of checks matters for the password case: its content.xml is scrambled bytes, so a
  // reader that parsed it before looking at the manifest would report broken XML. The bzip2 case
  // has a valid archive and valid XML, and fails at reading the member.
  for (const auto& c : cases) {
    auto text = ConvertToText(c.Name, c.Bytes);
    ASSERT_FALSE(text.has_value()) << c.What;
    EXPECT_TRUE(text.error().Message().starts_with(c.Error)) << c.What << ": " << text.error().Message();
  }
  // A well-formed document with nothing in it is an error of its own kind, ErrNoText, which
  // callers can tell from damage through Is().
  auto empty = ConvertToText("a.odt", odf("text", "<text:p/>"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrNoText()));
}

}  // namespace
}  // namespace collector
