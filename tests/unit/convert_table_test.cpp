/*
 * Tests the table readers for CSV and XLSX, both of which turn their input into Markdown tables.
 * Most cases compare the raw output of ExtractCSV or ExtractXLSX, before ConvertToText changes
 * punctuation and spacing; workbooks are zip archives built in memory from small XML parts. The
 * rest pins down the limits on rows, columns, cell length and total text, each with the note that
 * tells the reader something was cut, and the messages for workbooks that can't be read.
 */
#include "collector/convert/table.hpp"

#include <gtest/gtest.h>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "tests/support/zip_builder.hpp"

namespace collector {
namespace {

using testing_zip::BuildZip;
using testing_zip::Member;

// Gives n one-column lines numbered from 0, so records(3) is "0\n1\n2\n". The first line becomes
// the table's header and counts towards the row limit.
std::string records(int n) {
  std::string csv;
  for (int i = 0; i < n; ++i) csv += std::to_string(i) + "\n";
  return csv;
}

TEST(ConvertTableTest, CSV) {
  struct Case {
    const char* What;
    // Some literals are split after a hex escape because a following letter such as a would be
    // read as another hex digit. The UTF-16 case passes its length, 2 bytes of mark and 6 of text,
    // since its zero bytes would otherwise end the string.
    std::string Csv;
    std::string Raw;  // ExtractCSV
  } cases[] = {
      {"bom dropped, separator under header",
       "\xEF\xBB\xBF"
       "a,b\r\n1,2\r\n",
       "| a | b |\n| --- | --- |\n| 1 | 2 |\n"},
      {"single row has no separator", "x,y", "| x | y |\n"},
      {"short rows padded, empty lines skipped", "a,b,c\n\n1\n",
       "| a | b | c |\n| --- | --- | --- |\n| 1 |  |  |\n"},
      {"quotes, pipes, line breaks", "\"a,\"\"q\"\"\",\"l1\r\nl2\",p|q\n", "| a,\"q\" | l1 l2 | p\\|q |\n"},
      {"lenient quotes", "a\"b,\"x\"y\",  s\n", "| a\"b | x\"y | s |\n"},
      {"lone CR stays in a field", "a\rb,c\n", "| a b | c |\n"},
      {"quote open at the end", "\"abc", "| abc |\n"},
      {"empty", "", ""},
      {"Big5 bytes", "\xA4\xA4,\xA4\xE5\n", "| 中 | 文 |\n"},
      {"UTF-16 with a byte-order mark",
       std::string("\xFF\xFE"
                   "a\0,\0b\0",
                   8),
       "| a | b |\n"},
  };
  for (const auto& c : cases) {
    auto text = ExtractCSV(c.Csv);
    ASSERT_TRUE(text.has_value()) << c.What;
    EXPECT_EQ(*text, c.Raw) << c.What;
  }
  // ExtractCSV accepts an empty file and returns "", as the table shows; it is ConvertToText that
  // turns this into ErrNoText.
  EXPECT_TRUE(ConvertToText("e.csv", "").error().Is(ErrNoText()));
}

TEST(ConvertTableTest, RowAndCellLimits) {
  const std::string note = "\n（表格過大，只取前 500 列）\n";
  auto count_lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  std::string r500 = ExtractCSV(records(500)).value();
  EXPECT_FALSE(r500.ends_with(note));
  std::string r501 = ExtractCSV(records(501)).value();
  std::string r502 = ExtractCSV(records(502)).value();
  EXPECT_TRUE(r501.ends_with(note));
  // Past the limit the output no longer depends on how many records follow.
  EXPECT_EQ(r501, r502);
  // The note takes two line breaks, as it begins with an empty line. A CSV table thus prints its
  // header and 500 further rows, and the note appears from the 501st record on.
  EXPECT_EQ(count_lines(r501), 502 + 2);  // 501 rows, separator, note

  EXPECT_EQ(ClampCell(std::string(500, 'x')), std::string(500, 'x'));
  // The limit is 500 characters of content; the marker comes on top of it.
  EXPECT_EQ(ClampCell(std::string(501, 'x')), std::string(500, 'x') + "…（截斷）");
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += "字";
  // Counts characters, not bytes: 501 of these take 1503 bytes, yet 500 are kept, plus the 5
  // characters of the marker.
  EXPECT_EQ(base::RuneCount(ClampCell(wide)), 500u + 5u);
  // Pipes are escaped and line breaks become spaces because either would break the Markdown row.
  EXPECT_EQ(ClampCell("  a|b\nc\rd  "), "a\\|b c d");
}

std::string sheetXML(const std::string& rows) {
  return "<?xml version=\"1.0\"?><worksheet "
         "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData>" +
         rows + "</sheetData></worksheet>";
}

// Gives the sheet titles; each r:id is looked up in kRels to find the worksheet member that the
// title belongs to.
const char* kWorkbook =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
    "<sheet name=\"Budget\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Plan\" sheetId=\"2\" r:id=\"rId2\"/>"
    "</sheets></workbook>";
// Holds both forms of target, one relative to xl/ and one starting from the archive's root, and
// both must resolve to a member under xl/worksheets/.
const char* kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet2.xml\"/></Relationships>";
// Cells refer to these entries by position: 0 is "plain", 1 joins its two runs into "richtext",
// and 2 is "base" without its phonetic guide.
const char* kShared =
    "<sst><si><t>plain</t></si><si><r><t>rich</t></r><r><t>text</t></r></si>"
    "<si><t>base</t><rPh><t>phonetic</t></rPh></si></sst>";

TEST(ConvertTableTest, Spreadsheets) {
  struct Case {
    // Sheets are taken in byte order of their names, so sheet10 comes before sheet2. A sheet with
    // broken XML is left out without failing the workbook, and a broken workbook.xml costs only
    // the titles.
    const char* What;
    std::vector<Member> Members;
    // Indexes 9, -1 and x match none of the three shared strings, so those cells come out empty.
    // Rows without cells still count: two of them give a header, a separator and a row, each a
    // lone pipe.
    std::string Raw;  // ExtractXLSX
  } cases[] = {
      {"titles from the workbook, shared and inline strings",
       {{"xl/workbook.xml", kWorkbook},
        {"xl/_rels/workbook.xml.rels", kRels},
        {"xl/sharedStrings.xml", kShared},
        {"xl/worksheets/sheet1.xml",
         sheetXML("<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" "
                  "t=\"s\"><v>2</v></c>"
                  "</row><row><c r=\"A2\" t=\"inlineStr\"><is><t>in</t></is></c><c r=\"B2\"><v>3.5</v></c>"
                  "<c r=\"C2\" t=\"e\"><v>#DIV/0!</v></c></row>")},
        {"xl/worksheets/sheet2.xml",
         sheetXML("<row><c t=\"s\"><v>9</v></c><c t=\"s\"><v>-1</v></c><c t=\"s\"><v>x</v></c>"
                  "<c t=\"b\"><v>1</v></c></row>")}},
       "\n## Budget\n\n| plain | richtext | base |\n| --- | --- | --- |\n| in | 3.5 | #DIV/0! |\n\n"
       "\n## Plan\n\n|  |  |  | 1 |\n\n"},
      {"cells go to the column their reference names",
       {{"xl/worksheets/sheet1.xml", sheetXML("<row><c r=\"A1\"><v>a</v></c><c r=\"C1\"><v>c</v></c></row>"
                                              "<row><c><v>1</v></c><c><v>2</v></c></row>")}},
       "\n## sheet1\n\n| a |  | c |\n| --- | --- | --- |\n| 1 | 2 |  |\n\n"},
      {"sheets in byte order, untitled without a workbook; empty and broken sheets left out",
       {{"xl/worksheets/sheet2.xml", sheetXML("<row><c><v>2</v></c></row>")},
        {"xl/worksheets/sheet10.xml", sheetXML("<row><c><v>10</v></c></row>")},
        {"xl/worksheets/sheet3.xml", sheetXML("")},
        {"xl/worksheets/sheet4.xml", "<worksheet><sheetData><row>"},
        {"xl/workbook.xml", "<broken"}},
       "\n## sheet10\n\n| 10 |\n\n\n## sheet2\n\n| 2 |\n\n"},
      {"only empty rows",
       {{"xl/worksheets/sheet1.xml", sheetXML("<row ht=\"20\" customHeight=\"1\"/><row/>")}},
       "\n## sheet1\n\n|\n|\n|\n\n"},
  };
  for (const auto& c : cases) {
    auto text = ExtractXLSX(BuildZip(c.Members));
    ASSERT_TRUE(text.has_value()) << c.What << ": " << text.error().Message();
    EXPECT_EQ(*text, c.Raw) << c.What;
  }
}

TEST(ConvertTableTest, SpreadsheetRowLimit) {
  // Each row's value is its index, so the last one printed shows where the cut fell.
  auto rows = [](int n) {
    std::string xml;
    for (int i = 0; i < n; ++i) xml += "<row><c><v>" + std::to_string(i) + "</v></c></row>";
    return BuildZip({{"xl/worksheets/sheet1.xml", sheetXML(xml)}});
  };
  EXPECT_FALSE(ExtractXLSX(rows(500)).value().ends_with("只取前 500 列）\n\n"));
  std::string cut = ExtractXLSX(rows(501)).value();
  // Here the first row is part of the 500: rows 0 to 499 stay and the 501st is dropped, whereas
  // ExtractCSV still prints its 501st.
  EXPECT_TRUE(cut.ends_with("| 499 |\n\n（表格過大，只取前 500 列）\n\n")) << cut.substr(cut.size() - 80);
}

// Width and total text are bounded whatever the input: cells past the column
// limit are dropped with a note, and rows past the text budget likewise.
TEST(ConvertTableTest, WidthAndTextBounds) {
  const std::string wide_note = "（表格過寬，只取前 256 欄）";
  struct Case {
    const char* What;
    std::string Text;   // extractor output
    size_t MaxColumns;  // cells in the widest line
    bool WideNote;
    bool TextNote;
  };
  // A million commas make 1,000,001 empty fields, so the width limit has to hold on the header
  // line itself.
  std::string million_commas = std::string(1000000, ',') + "\n" + records(600);
  std::string long_cells;
  for (int r = 0; r < 501; ++r) {
    // Each cell stays under the 500-character limit and each row has exactly 256 columns, so the
    // total of about 51 million characters is what trips the text budget.
    for (int c = 0; c < 256; ++c) long_cells += (c ? "," : "") + std::string(400, 'x');
    long_cells += "\n";
  }
  // Builds 600 rows with one cell in column A and one in the named column. ZZZ is column 18278, so
  // that cell is dropped and the width stays 1; IV is 9 * 26 + 22 = 256, the last column allowed.
  auto refs = [](std::string_view ref) {
    std::string xml;
    for (int i = 1; i <= 600; ++i) {
      xml += "<row><c r=\"A" + std::to_string(i) + "\"><v>1</v></c><c r=\"" + std::string(ref) +
             std::to_string(i) + "\"><v>2</v></c></row>";
    }
    return BuildZip({{"xl/worksheets/sheet1.xml", sheetXML(xml)}});
  };
  std::string many_cells;
  // Without references the cells fill columns in turn, so 256 of the 300 fit.
  for (int i = 0; i < 300; ++i) many_cells += "<c><v>" + std::to_string(i) + "</v></c>";
  // In the CSV cases n commas make n + 1 fields: 255 commas just fit, and 256 bring the note.
  Case cases[] = {
      {"a million commas in the first line", ExtractCSV(million_commas).value(), 256, true, false},
      {"exactly 256 columns", ExtractCSV(std::string(255, ',') + "\n").value(), 256, false, false},
      {"257 columns", ExtractCSV(std::string(256, ',') + "\n").value(), 256, true, false},
      {"long cells fill the text budget", ExtractCSV(long_cells).value(), 256, false, true},
      {"a cell placed at column ZZZ", ExtractXLSX(refs("ZZZ")).value(), 1, true, false},
      {"a cell placed at column IV (the 256th)", ExtractXLSX(refs("IV")).value(), 256, false, false},
      {"300 cells without references",
       ExtractXLSX(BuildZip({{"xl/worksheets/sheet1.xml", sheetXML("<row>" + many_cells + "</row>")}}))
           .value(),
       256, true, false},
  };
  for (const auto& c : cases) {
    size_t widest = 0;
    for (size_t start = 0; start < c.Text.size();) {
      size_t end = c.Text.find('\n', start);
      // The last line may lack a line break; without this, npos would be used as its end.
      if (end == std::string::npos) end = c.Text.size();
      std::string_view line(c.Text.data() + start, end - start);
      if (line.starts_with("|") && !line.starts_with("| ---")) {
        // A row of k cells has k + 1 pipes, which holds because no cell in these cases contains a
        // pipe. The explicit size_t is needed as std::count returns a signed type.
        widest = std::max<size_t>(widest, std::count(line.begin(), line.end(), '|') - 1);
      }
      start = end + 1;
    }
    EXPECT_EQ(widest, c.MaxColumns) << c.What;
    // Compared as booleans so that a note that appears without cause fails as well as one that is
    // missing.
    EXPECT_EQ(c.Text.find(wide_note) != std::string::npos, c.WideNote) << c.What;
    EXPECT_EQ(c.Text.find("（表格文字過多，只取前") != std::string::npos, c.TextNote) << c.What;
    // The extra 1 MiB leaves room for the output to end somewhat past the budget, so the exact
    // cut-off isn't fixed here.
    EXPECT_LT(c.Text.size(), kTableTextLimit + (size_t{1} << 20)) << c.What;
  }
}

TEST(ConvertTableTest, SpreadsheetFailures) {
  struct Case {
    const char* What;
    std::string Bytes;
    // Just the start of the message. An unparseable shared string table fails the workbook even
    // when no cell uses it, and so does a worksheet member that can't be unpacked, unlike one
    // whose XML is merely broken.
    std::string Message;
  } cases[] = {
      {"legacy xls", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "xlsx 解壓失敗（可能是舊版 .xls 或檔案損壞）："},
      {"no worksheet", BuildZip({{"xl/workbook.xml", kWorkbook}}), "xlsx 找不到任何工作表"},
      {"shared strings unparseable",
       BuildZip({{"xl/sharedStrings.xml", "<sst><si>"}, {"xl/worksheets/sheet1.xml", sheetXML("")}}),
       "讀 sharedStrings 失敗："},
      {"worksheet unreadable", BuildZip({{"xl/worksheets/sheet1.xml", sheetXML(""), ZIP_CM_BZIP2}}),
       "讀 xl/worksheets/sheet1.xml 失敗："},
  };
  for (const auto& c : cases) {
    auto text = ExtractXLSX(c.Bytes);
    ASSERT_FALSE(text.has_value()) << c.What;
    EXPECT_TRUE(text.error().Message().starts_with(c.Message)) << c.What << ": " << text.error().Message();
  }
  // Every sheet empty: nothing to say.
  auto empty = ConvertToText("e.xlsx", BuildZip({{"xl/worksheets/sheet1.xml", sheetXML("")}}));
  // The worksheet exists, so this isn't the "no worksheet" error; it simply has no rows to show.
  EXPECT_TRUE(empty.error().Is(ErrNoText()));
}

}  // namespace
}  // namespace collector
