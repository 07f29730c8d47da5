// Every real-world document converts, or fails with its format's message;
// none crashes the converter.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "collector/convert/convert.hpp"
#include "collector/convert/pdf.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/process.hpp"

namespace collector {
namespace {

namespace fs = std::filesystem;

// Each row sets one of Contains and Failure and leaves the other null. An empty Contains asks just
// for success, since find("") is always 0; an empty Failure asks for ErrNoText.
struct Expectation {
  const char* File;
  const char* Contains;  // in the text on success
  const char* Failure;   // the message's start on failure; "" for ErrNoText
};

// Contains is matched after ConvertToText, so the table notes appear here with ASCII brackets and
// commas, although ExtractCSV writes them full-width.
const Expectation kExpected[] = {
    {"csv-spectrum__comma_in_quotes.csv", "| first | last | address | city | zip |", nullptr},
    {"csv-spectrum__newlines_crlf.csv", "| Once upon  a time | 5 | 6 |", nullptr},
    {"frictionless__bom.csv", "| id | name |", nullptr},
    {"frictionless__issue-1066-largecellsize.csv", "...(截斷)", nullptr},
    {"frictionless__issue-1478_table.csv", "\\|", nullptr},
    {"frictionless__table-with-accents.csv", "(表格過大,只取前 500 列)", nullptr},
    {"frictionless__table-output.xlsx", "## ", nullptr},
    {"frictionless__sheets.xlsx", "## Sheet1", nullptr},
    {"markitdown__test.xlsx", "## ", nullptr},
    {"markitdown__test.xls-renamed.xlsx", nullptr, "xlsx "},
    {"tika__testEXCEL.xls-renamed.xlsx", nullptr, "xlsx 解壓失敗（可能是舊版 .xls 或檔案損壞）："},
    {"tika__testEXCEL.strict.xlsx", "## sheet", nullptr},
    {"markitdown__test.docx", "", nullptr},
    {"tika__testWORD.doc-renamed.docx", nullptr, "docx 解壓失敗（可能是舊版 .doc 或檔案損壞）："},
    {"tika__testWORD_truncated.docx", nullptr, "docx "},
    {"python-docx__tbl-2x2-table.docx", nullptr, ""},
    {"python-docx__tab-stops.docx", "\t", nullptr},
    {"python-pptx__prs-notes.pptx", "（備註）", nullptr},
    {"python-pptx__sld-blank.pptx", nullptr, ""},
    {"markitdown__test.pptx", "## 投影片 1", nullptr},
    {"tika__testMARKDOWN.md", "", nullptr},
    {"tika__testTXTNonASCIIUTF8.txt", "", nullptr},
    {"markitdown__random.bin-renamed.pdf", nullptr, "PDF 打不開（可能損壞或有密碼保護）："},
    {"sample-files__libreoffice-writer-password.pdf", nullptr, "PDF 打不開（可能損壞或有密碼保護）："},
    {"sample-files__imagemagick-images.pdf", nullptr, ""},
    {"pdfjs__issue16063.pdf", "", nullptr},
    // A scan without a text layer, read by OCR.
    {"markitdown__MEDRPT-2024-PAT-3847_medical_report_scan.pdf", "MEDRPT-2024-PAT-3847", nullptr},
};

// Every message an extractor may give for a document, by extension.
bool knownFailure(const std::string& ext, const base::Error& e) {
  // A document with nothing to read is an accepted outcome for every extension, so this comes
  // before the tests by format.
  if (e.Is(ErrNoText())) return true;
  const std::string& m = e.Message();
  if (ext == ".docx")
    return m.starts_with("docx ") || m.starts_with("讀 word/document.xml 失敗：") ||
           m.starts_with("解析 document.xml 失敗：");
  if (ext == ".pptx") return m.starts_with("pptx ") || m.starts_with("讀 ppt/slides/");
  if (ext == ".xlsx") return m.starts_with("xlsx ") || m.starts_with("讀 ");
  if (ext == ".pdf") return m.starts_with("PDF ") || m.starts_with("讀 PDF ");
  // Other extensions, such as .csv or .md, have no message of their own here: the one failure they
  // may give is ErrNoText, handled above.
  return false;
}

// PDFs are read by the engine program; without it they are left out.
bool engineBuilt() {
  const char* bin = OSTREL_ENGINE_BIN;
  if (!platform::IsExecutableFile(bin)) return false;
  // The engine runs as a separate program and takes its environment from this process, so the
  // OpenMP limit of one thread has to be set before any PDF is converted. The last argument
  // replaces a value already set.
  setenv("OMP_THREAD_LIMIT", "1", 1);
  SetPdfEngineExecutable(bin);
  return true;
}

TEST(ConvertRealTest, EveryDocument) {
  // Called before the loop because it also hands the converter the engine's path.
  const bool pdf = engineBuilt();
  std::map<std::string, const Expectation*> expected;
  // The map stores pointers into kExpected, which has static storage and outlives it. File names
  // must be unique, or a later row would replace an earlier one.
  for (const auto& e : kExpected) expected[e.File] = &e;
  size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(std::string(OSTREL_FIXTURES_DIR) + "/real")) {
    std::string name = entry.path().filename().string();
    if (name == "SOURCES.md") continue;
    std::string ext = ExtensionOf(name);
    std::string bytes = platform::ReadFile(entry.path()).value();
    // Left out before conversion, so a skipped PDF neither fails nor adds to seen.
    if (ext == ".pdf" && !pdf) continue;
    auto text = ConvertToText(name, bytes);
    SCOPED_TRACE(name);
    if (text) {
      EXPECT_FALSE(text->empty());
      // Three line breaks in a row would mean two empty lines together; the output may have at
      // most one.
      EXPECT_EQ(text->find("\n\n\n"), std::string::npos);
    } else {
      EXPECT_TRUE(knownFailure(ext, text.error())) << text.error().Message();
    }
    // Documents without a row in kExpected have still passed through the general checks above.
    if (auto it = expected.find(name); it != expected.end()) {
      ++seen;
      const Expectation& e = *it->second;
      if (e.Contains != nullptr) {
        ASSERT_TRUE(text.has_value()) << text.error().Message();
        EXPECT_NE(text->find(e.Contains), std::string::npos) << text->substr(0, 300);
      } else if (*e.Failure == '\0') {
        ASSERT_FALSE(text.has_value());
        EXPECT_TRUE(text.error().Is(ErrNoText())) << text.error().Message();
      } else {
        ASSERT_FALSE(text.has_value());
        EXPECT_TRUE(text.error().Message().starts_with(e.Failure)) << text.error().Message();
      }
    }
  }
  // Guards against missing fixtures. The table has 27 rows, 5 of them PDFs, so 22 can match even
  // without the engine.
  EXPECT_GT(seen, 15u);
  // The skip comes last because it returns from the test: by now the other formats have been
  // checked.
  if (!pdf) GTEST_SKIP() << "PDF documents skipped: the engine program is not built";
}

}  // namespace
}  // namespace collector
