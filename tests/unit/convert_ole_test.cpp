/*
 * Checks the readers of legacy .doc, .xls and .ppt files, first on real fixtures and then on
 * documents assembled byte by byte. The generated ones are built from the inside out: small
 * little-endian helpers make fields, wordDocument() and workbook() lay out whole streams, and
 * BuildCompound packs the streams into a compound file for ConvertToText. Offsets written into
 * those streams must match where the bytes really land, so a change to a layout has to be carried
 * through to its offsets.
 */
#include "collector/convert/ole.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/cfb_builder.hpp"
#include "tests/support/fixture_text.hpp"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing_cfb::BuildCompound;

// A file that cannot be read is recorded as a failure with its name, and an empty string is
// returned so that the caller can go on. u8path is used because fixture names are UTF-8.
std::string readFixture(const std::string& name) {
  auto bytes = platform::ReadFile(fs::path(OSTREL_FIXTURES_DIR) / "real3" / fs::u8path(name));
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

// Every legacy Office document of the real-world set holds its strings.
TEST(ConvertOleTest, RealDocumentsHoldTheirStrings) {
  auto listing = platform::ReadFile(fs::path(OSTREL_FIXTURES_DIR) / "real3" / "expect.json");
  ASSERT_TRUE(listing);
  auto entries = nlohmann::json::parse(*listing);
  int checked = 0;
  for (const auto& entry : entries) {
    std::string format = entry["format"];
    // The list also serves other formats, whose entries are passed over here.
    if (format != "doc" && format != "xls" && format != "ppt") continue;
    std::string name = entry["file"];
    auto text = ConvertToText(name, readFixture(name));
    ASSERT_TRUE(text) << name << ": " << text.error().Message();
    // Both the result and the wanted string go through Squeezed, so the two are compared in the
    // same form.
    std::string got = testing_support::Squeezed(*text);
    for (const auto& want : entry["contains"]) {
      EXPECT_NE(got.find(testing_support::Squeezed(want.get<std::string>())), std::string::npos)
          << name << " lacks " << want;
    }
    // `entry` is const, and the const operator[] of nlohmann::json does not create a missing key.
    // Every doc, xls and ppt entry therefore has to carry "contains" and "absent", even if the
    // list is empty.
    for (const auto& unwanted : entry["absent"]) {
      EXPECT_EQ(got.find(testing_support::Squeezed(unwanted.get<std::string>())), std::string::npos)
          << name << " holds " << unwanted;
    }
    ++checked;
  }
  // Without this the test would pass if the list held no legacy format at all.
  EXPECT_GT(checked, 0);

  // Table rows come from the paragraph properties.
  auto text = ConvertToText("t.doc", readFixture("poi__61490.doc"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(
                "下面是表格3x3\n\n| 11 | 12 | 13 |\n| --- | --- | --- |\n| 21 | 22 | 23 |\n| 31 | 32 | 33 |"),
            std::string::npos)
      << *text;

  // Slide text is normalised (half-width katakana become full-width) while
  // the slide heading keeps its form.
  auto deck = ConvertToText("d.ppt", readFixture("poi__54880_chinese.ppt"));
  ASSERT_TRUE(deck);
  EXPECT_TRUE(deck->starts_with("## 投影片 1\n\nSingle byte\n")) << *deck;
  EXPECT_NE(deck->find("ハンカク"), std::string::npos) << *deck;
  // Master slides (their "Click to edit ..." prompts) are left out.
  for (const char* name : {"kreuzberg__simple.ppt", "tika__testPPT_various.ppt"}) {
    auto slides = ConvertToText(name, readFixture(name));
    ASSERT_TRUE(slides) << name;
    EXPECT_EQ(slides->find("Click to edit"), std::string::npos) << name;
  }
}

// ---- generated documents ----------------------------------------------

const std::string kNul(1, '\0');

// The string is made at full size first because Put16 writes in place at an offset. Returning
// strings lets records be put together with +.
std::string le16(uint32_t v) {
  std::string b(2, '\0');
  testing_cfb::Put16(b, 0, v);
  return b;
}
std::string le32(uint32_t v) {
  std::string b(4, '\0');
  testing_cfb::Put32(b, 0, v);
  return b;
}
// Works on code units, not characters, so surrogates go through unpaired if the input has them so;
// the long text test relies on that for its lone 0xD800.
std::string utf16(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += le16(c);
  return out;
}

// A Word 97 document: one 8-bit piece then one UTF-16 piece, no paragraph
// properties (tables then follow the cell marks alone).
std::string wordDocument(std::string_view narrow, std::u16string_view wide, uint16_t flags = 0x0200) {
  // The narrow text starts at 1024 and the wide text at 2048, so when both are given the narrow
  // one must stay within 1024 bytes. With no wide text it may run on towards 4096, as the looped
  // document does with 3001 bytes.
  std::string word(4096, '\0');
  testing_cfb::Put16(word, 0, 0xA5EC);
  testing_cfb::Put16(word, 2, 0x00C1);
  testing_cfb::Put16(word, 0x0A, flags);
  // These three counts size the blocks that follow them: 14 two-byte values from 34 end at 62, 22
  // four-byte values from 64 end at 152, and eight-byte offset and length pairs start at 154. The
  // pair written below at 418 is thus number 33, since 154 + 33 * 8 = 418.
  testing_cfb::Put16(word, 32, 14);
  testing_cfb::Put16(word, 62, 22);
  testing_cfb::Put32(word, 76, static_cast<uint32_t>(narrow.size() + wide.size()));  // main text length
  testing_cfb::Put16(word, 152, 93);
  word.replace(1024, narrow.size(), narrow);
  std::string w = utf16(wide);
  // replace() stops at the end of the string but inserts all of `w`, so a long text makes the
  // stream grow past 4096 bytes.
  word.replace(2048, w.size(), w);
  uint32_t n1 = static_cast<uint32_t>(narrow.size()), n2 = static_cast<uint32_t>(wide.size());
  // Three character positions bound the two pieces, then come two descriptors of eight bytes with
  // the file offset in the middle. Bit 0x40000000 marks the 8-bit piece, whose offset is stored
  // doubled; the UTF-16 piece has its plain offset. The whole is 12 + 16 = 28 bytes.
  std::string plc = le32(0) + le32(n1) + le32(n1 + n2) + le16(0) + le32((1024 * 2) | 0x40000000) + le16(0) +
                    le16(0) + le32(2048) + le16(0);
  // Sixteen bytes of padding keep the piece table away from offset 0. It then takes one tag byte,
  // four length bytes and the 28 of `plc`: 33 bytes at offset 16, which is what goes into 418 and
  // 422.
  std::string table = std::string(16, '\0') + "\x02" + le32(static_cast<uint32_t>(plc.size())) + plc;
  testing_cfb::Put32(word, 418, 16);
  testing_cfb::Put32(word, 422, static_cast<uint32_t>(table.size() - 16));
  return BuildCompound({{"WordDocument", word}, {"1Table", table}}).Bytes;
}

TEST(ConvertOleTest, WordPiecesFieldsAndTables) {
  // The literals are split because a hex escape swallows every hex digit after it: "\x14" followed
  // by 7, or "\x07" followed by b, would be read as one number. In the field, the part between
  // \x13 and \x14 is the instruction and is dropped, while the 7 up to \x15 is its result and
  // stays. A \x07 ends a cell and the extra one ends the row, so the rows are "a, b" and "c".
  std::string doc = wordDocument(
      "Caf\xE9 \x93q\x94 \x13 PAGE \\* MERGEFORMAT \x14"
      "7\x15 end\r",
      u"中文段落\ra\x07"
      u"b\x07\x07"
      u"c\x07\x07"
      u"after\r");
  auto text = ConvertToText("x.doc", doc);
  ASSERT_TRUE(text) << text.error().Message();
  // The row with c alone is padded to two columns, and the paragraph after it closes the table.
  EXPECT_EQ(*text, "Café \u201Cq\u201D 7 end\n中文段落\n\n| a | b |\n| --- | --- |\n| c |  |\n\nafter");
}

// Long runs of text are copied in blocks: runs of ASCII of every length
// between ideographs and two-byte characters, so that a block's end falls
// everywhere in them; then a surrogate pair and a lone one.
TEST(ConvertOleTest, LongWordTextKeepsEveryCharacter) {
  std::u16string wide;
  std::string want;
  // `k % 19` gives run lengths from 0 to 18 and `k % 3` picks what follows the run. As 19 and 3
  // share no factor, all 57 pairings come up, over and over, at shifting positions in the stream.
  for (int k = 0; wide.size() < 400000; ++k) {
    for (int j = 0; j < k % 19; ++j) {
      wide += static_cast<char16_t>(u'a' + j);
      want += static_cast<char>('a' + j);
    }
    if (k % 3 == 0) {
      wide += u"中文";
      want += "中文";
    } else if (k % 3 == 1) {
      wide += u"é";
      want += "é";
    } else {
      wide += u"資料 ";
      want += "資料 ";
    }
  }
  wide += u"\U0001F600 ";
  want += "\U0001F600 ";
  // A high surrogate with no partner must become one U+FFFD without taking the x after it along.
  wide += static_cast<char16_t>(0xD800);
  wide += u"x\r";
  want += "\uFFFDx";
  auto text = ConvertToText("long.doc", wordDocument("", wide));
  ASSERT_TRUE(text) << text.error().Message();
  // The narrow piece is empty here, so this also covers a piece of zero length. The final \r is a
  // paragraph end and leaves no text.
  EXPECT_EQ(*text, TrimUnicodeSpace(want));
}

TEST(ConvertOleTest, DamagedAndUnreadableFilesFailClearly) {
  std::string looped = wordDocument(std::string(3000, 'x') + "\r", u"");
  // Point the third sector of the WordDocument stream back at its first.
  auto word_start =
      testing_cfb::Get32(looped, (size_t{testing_cfb::Get32(looped, 0x30)} + 1) * 512 + 128 + 0x74);
  // The start sector was read from the second directory entry: sector number plus one for the
  // header, times 512, plus 128 to pass the root entry, plus 0x74 for the field. The stream is
  // 4096 bytes, enough to be held in ordinary sectors. Its chain now runs first, second, third,
  // first, and a reader without a loop check would not end.
  testing_cfb::Put32(looped, testing_cfb::FatSlot(looped, word_start + 2), word_start);

  std::string out_of_range = wordDocument("x\r", u"");
  // Reuses `word_start` from the other document. That holds because both have a WordDocument
  // stream of 4096 bytes and a table stream of the same size, so they are laid out alike.
  // 0x7FFFFFF0 is the 2147483632 in the expected message.
  testing_cfb::Put32(out_of_range, testing_cfb::FatSlot(out_of_range, word_start), 0x7FFFFFF0);

  // A sound container with the wrong stream in it, to tell "not a compound file" from "not a Word
  // document".
  std::string workbook_named_doc = BuildCompound({{"Workbook", std::string(100, '\0')}}).Bytes;
  // The PowerPoint Document stream is all zeros, so the mark of encryption lies in the Current
  // User record.
  std::string encrypted_ppt = BuildCompound({{"PowerPoint Document", std::string(64, '\0')},
                                             {"Current User", le16(0) + le16(0x0FF6) + le32(20) + le32(20) +
                                                                  le32(0xF3D1C4DF) + le32(0)}})
                                  .Bytes;
  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Message;  // the start of the error
  } cases[] = {
      {"loop.doc", looped, "讀 WordDocument 失敗：複合文件損壞：磁區鏈結成環"},
      {"range.doc", out_of_range, "讀 WordDocument 失敗：複合文件損壞：磁區 2147483632 超出範圍"},
      {"encrypted.doc", wordDocument("x\r", u"", 0x0300), "doc 有密碼保護，無法讀取"},
      {"plain.doc", "just text, no container",
       "doc 無法開啟（可能不是 Word 97–2003 文件或檔案損壞）：不是 OLE 複合文件"},
      {"book.doc", workbook_named_doc, "doc 缺少 WordDocument 串流"},
      {"plain.xls", "a,b\n", "xls 無法開啟（可能不是 Excel 97–2003 活頁簿或檔案損壞）："},
      {"doc.xls", wordDocument("x\r", u""), "xls 缺少 Workbook 串流"},
      {"plain.ppt", "", "ppt 無法開啟（可能不是 PowerPoint 97–2003 簡報或檔案損壞）："},
      {"encrypted.ppt", encrypted_ppt, "ppt 有密碼保護，無法讀取"},
  };
  // The same fault is worded by file type, and the type follows from the name given, so each
  // name's extension matters. wordDocument() with 0x0300 differs from its default by bit 0x0100,
  // and that bit alone must lead to the password message.
  for (const auto& c : cases) {
    auto text = ConvertToText(c.Name, c.Bytes);
    ASSERT_FALSE(text) << c.Name << ": " << *text;
    EXPECT_TRUE(text.error().Message().starts_with(c.Message)) << c.Name << ": " << text.error().Message();
  }
}

// ---- workbooks ----

std::string rec(uint16_t type, std::string_view data) {
  // The length field has two bytes, so `data` must stay below 65536 bytes; longer content has to
  // be split by the caller, as the shared strings are with 0x003C.
  return le16(type) + le16(static_cast<uint32_t>(data.size())) + std::string(data);
}
std::string cell(uint32_t row, uint32_t col) {
  return le16(row) + le16(col) + le16(0);
}
// Copies the bits with memcpy, as reading a double through an integer pointer is undefined, and
// writes the low half first.
std::string f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return le32(static_cast<uint32_t>(bits)) + le32(static_cast<uint32_t>(bits >> 32));
}

// Globals (BOF, extra records, one sheet) followed by the sheet's records.
std::string workbook(uint16_t version, const std::string& globals, const std::string& sheet_name,
                     const std::string& cells) {
  std::string bof_globals = rec(0x0809, le16(version) + le16(0x0005) + std::string(12, '\0'));
  // The sheet record holds the offset at which the sheet's own records begin, which is the length
  // of the globals that contain it. The field has a fixed width, so a first build with 0 gives the
  // right length and the second build puts it in. `sheet_name` must come already encoded for
  // `version`, length byte included.
  auto build = [&](uint32_t offset) {
    return bof_globals + globals + rec(0x0085, le32(offset) + std::string("\0\0", 2) + sheet_name) +
           rec(0x000A, "");
  };
  uint32_t offset = static_cast<uint32_t>(build(0).size());
  return build(offset) + rec(0x0809, le16(version) + le16(0x0010) + std::string(12, '\0')) + cells +
         rec(0x000A, "");
}

TEST(ConvertOleTest, WorkbookRecords) {
  // Shared strings: plain; split by a CONTINUE that switches to UTF-16;
  // with rich-text runs and phonetic data to read past; one after those.
  std::string sst = le32(4) + le32(4) + le16(5) + kNul + "Hello" + le16(5) + kNul + "abc";
  // The second string claims five characters: "abc" ends the first record, and this one opens with
  // a fresh flag byte, 1 for UTF-16, before 中文. In the next string 0x0D adds two extras, one
  // formatting run of four bytes and six bytes of phonetic data, both placed after 東京. If their
  // sizes were misjudged, "after" would be read from the wrong place.
  std::string cont = "\x01" + utf16(u"中文") + le16(2) + "\x0D" + le16(1) + le32(6) + utf16(u"東京") +
                     le32(0x00010000) + std::string("\x01\x00\x02\x00\x03\x00", 6) + le16(5) + kNul + "after";
  std::string globals = rec(0x0042, le16(1200)) + rec(0x00FC, sst) + rec(0x003C, cont);
  // In the packed numbers the low two bits tell the form: (42 << 2) | 2 is the integer 42, (125 <<
  // 2) | 3 is an integer to be divided by 100, so 1.25, and 0x3FF00000 is the upper half of the
  // double 1.0. The formula cell ending in FF FF has its text in the 0x0207 record after it, so
  // those two must stay together. Index 99 is past the four shared strings; that cell is dropped
  // and row 6 does not appear.
  std::string cells =
      rec(0x00FD, cell(0, 0) + le32(0)) + rec(0x00FD, cell(0, 1) + le32(1)) +
      rec(0x00FD, cell(1, 0) + le32(2)) + rec(0x00FD, cell(1, 1) + le32(3)) +
      rec(0x0203, cell(2, 0) + f64(3.5)) + rec(0x027E, cell(2, 1) + le32((42 << 2) | 2)) +
      rec(0x00BD, le16(3) + le16(0) + le16(0) + le32((125 << 2) | 3) + le16(0) + le32(0x3FF00000) + le16(1)) +
      rec(0x0006, cell(4, 0) + std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0')) +
      rec(0x0207, le16(7) + kNul + "formula") + rec(0x0205, cell(4, 1) + std::string("\x01\x00", 2)) +
      rec(0x0205, cell(4, 2) + std::string("\x07\x01", 2)) +
      rec(0x0204, cell(5, 3) + le16(5) + kNul + "label") + rec(0x00FD, cell(6, 0) + le32(99));
  std::string name = "\x05" + kNul + "Sheet";
  auto text =
      ConvertToText("book.xls", BuildCompound({{"Workbook", workbook(0x0600, globals, name, cells)}}).Bytes);
  ASSERT_TRUE(text) << text.error().Message();
  // The label in the fourth column makes all rows four cells wide.
  EXPECT_EQ(*text,
            "## Sheet\n\n"
            "| Hello | abc中文 |  |  |\n"
            "| --- | --- | --- | --- |\n"
            "| 東京 | after |  |  |\n"
            "| 3.5 | 42 |  |  |\n"
            "| 1.25 | 1 |  |  |\n"
            "| formula | TRUE | #DIV/0! |  |\n"
            "|  |  |  | label |");

  // The cells are the same as above; the added 0x002F record in the globals is what must turn the
  // result into the password error, with no garbled text returned.
  auto locked = ConvertToText(
      "locked.xls",
      BuildCompound({{"Workbook", workbook(0x0600, rec(0x002F, std::string(54, '\0')), name, cells)}}).Bytes);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "xls 有密碼保護，無法讀取");

  // Excel 5/95: 8-bit strings in the workbook's code page (950: Big5).
  std::string big5 = workbook(0x0500, rec(0x0042, le16(950)), "\x02\xAA\xED",
                              rec(0x0204, cell(0, 0) + le16(4) + "\xA4\xA4\xA4\xE5"));
  // The older format lies in a stream called Book, and its strings have no flag byte. The label
  // counts bytes, not characters: 4 bytes make the two characters 中文.
  auto old = ConvertToText("old.xls", BuildCompound({{"Book", big5}}).Bytes);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(*old, "## 表\n\n| 中文 |");
}

// The table rules of the other readers hold: rows capped with the note,
// columns capped with theirs.
TEST(ConvertOleTest, WorkbookCaps) {
  std::string cells;
  // The rows are written from the last to the first, with row 599 - r holding r, so row 0 holds
  // 599, row 499 holds 100 and row 500 holds 99. The cap must therefore go by row number and not
  // by order of arrival.
  for (uint32_t r = 0; r < 600; ++r) cells += rec(0x027E, cell(599 - r, 0) + le32((r << 2) | 2));
  // Column 300 lies past the cap of 256 and brings out the note about width.
  cells += rec(0x027E, cell(0, 300) + le32(2));
  auto text = ConvertToText(
      "big.xls", BuildCompound({{"Workbook", workbook(0x0600, "", "\x01" + kNul + "S", cells)}}).Bytes);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("| 599 |"), std::string::npos);  // row 0 (written last) kept
  EXPECT_NE(text->find("| 100 |"), std::string::npos);  // row 499 kept
  EXPECT_EQ(text->find("| 99 |"), std::string::npos);   // row 500 dropped
  EXPECT_NE(text->find("(表格過大,只取前 500 列)"), std::string::npos);
  EXPECT_NE(text->find("(表格過寬,只取前 256 欄)"), std::string::npos);
}

}  // namespace
}  // namespace collector
