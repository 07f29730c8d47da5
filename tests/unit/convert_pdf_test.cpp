// PDFs and pictures through the real engine program: its protocol, its
// failures (crash, hang, missing language, oversized pictures) and what the
// collector makes of them.
#include "collector/convert/pdf.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "collector/convert/convert.hpp"
#include "collector/convert/engine_protocol.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

// Calls value() without a check, so the file must exist below OSTREL_FIXTURES_DIR.
std::string fixture(const std::string& name) {
  return platform::ReadFile(platform::PathFromUtf8(std::string(OSTREL_FIXTURES_DIR) + "/" + name)).value();
}

std::string engineBin() {
  return OSTREL_ENGINE_BIN;
}

// The engine path, deadline, OCR settings and environment are state of the whole process, so they
// are put back before each test. Tests that change one of them can do so without cleaning up.
// Documents given to ConvertToText or ExtractPDF are read by the engine program named here, which
// sees OSTREL_ENGINE_FAULT through its environment.
class ConvertPdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (engineBin().empty()) GTEST_SKIP() << "OSTREL_ENGINE_BIN is not set";
    setenv("OMP_THREAD_LIMIT", "1", 1);
    SetPdfEngineExecutable(engineBin());
    // Set anew each time because two tests shorten it and TearDown does not restore it. Two
    // minutes is far above what the fixtures should need, so a timeout in another test points to a
    // hang.
    SetPdfEngineDeadline(std::chrono::seconds(120));
    SetOcrSettings({});
    unsetenv("OSTREL_ENGINE_FAULT");
  }
  // Runs after a skipped or failed test as well, so a fault set by one test does not stay in the
  // environment for the tests of other suites in the same program.
  void TearDown() override {
    unsetenv("OSTREL_ENGINE_FAULT");
    SetOcrSettings({});
  }
};

TEST_F(ConvertPdfTest, PagesJoinedWithLF) {
  auto text = ConvertToText("paper.pdf", fixture("real/sample-files__pdflatex-4-pages.pdf"));
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_NE(text->find("Hello, here is some text"), std::string::npos);
}

TEST_F(ConvertPdfTest, EngineCrashFailsOnlyThatPage) {
  // The page number in the fault counts from 0, so "crash:1" hits what the message calls page 2.
  setenv("OSTREL_ENGINE_FAULT", "crash:1", 1);
  auto raw = ExtractPDF(fixture("real/sample-files__pdflatex-4-pages.pdf"));
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  size_t failure = raw->find("\n（第 2 頁讀取失敗）\n");
  ASSERT_NE(failure, std::string::npos) << *raw;
  // The marker takes 13 bytes before 讀取失敗 begins (a newline, three 3-byte characters, two spaces
  // and a digit), so a search from 20 bytes on cannot find the same marker again. A hit would mean
  // that a later page failed too.
  EXPECT_EQ(raw->find("讀取失敗", failure + 20), std::string::npos) << "pages 3 and 4 read by a fresh engine";
  EXPECT_GT(failure, 100u) << "page 1 kept";
  EXPECT_GT(raw->size() - failure, 100u) << "pages 3 and 4 kept";
}

TEST_F(ConvertPdfTest, EngineHangIsKilledAtTheDeadline) {
  setenv("OSTREL_ENGINE_FAULT", "hang:0", 1);
  // Must follow SetUp, which sets 120 seconds. The limit of 10 seconds below leaves room for
  // starting and killing the engine, yet is far under the usual deadline, so passing it shows that
  // the short one was used.
  SetPdfEngineDeadline(std::chrono::seconds(2));
  auto start = std::chrono::steady_clock::now();
  auto raw = ExtractPDF(fixture("real/sample-files__pdflatex-4-pages.pdf"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Unlike a crash on one page, a hang fails the whole document, and no partial text is returned.
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().Message().find("PDF 引擎逾時"), std::string::npos) << raw.error().Message();
}

// The deadline grows with each page read by OCR: a base far shorter than
// one page's OCR still lets a scan finish.
TEST_F(ConvertPdfTest, DeadlineGrowsWithOcrPages) {
  // The first value is the base and the second what a page read by OCR adds. With 500 ms alone,
  // the scan would be cut off before its first page was done.
  SetPdfEngineDeadline(std::chrono::milliseconds(500), std::chrono::seconds(120));
  SetOcrSettings({.Languages = "eng", .MaxPages = 100});
  auto text = ConvertToText("scan.pdf", fixture("real3/kreuzberg__non_searchable.pdf"));
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_NE(text->find("Non-text-searchable PDF"), std::string::npos) << *text;
}

TEST_F(ConvertPdfTest, PictureEngineCrashFailsTheDocumentWithTheCause) {
  // A picture has no text layer and here no further page to fall back on, so the crash is the
  // document's own error. The message must name the page, counted from 1, and the cause.
  setenv("OSTREL_ENGINE_FAULT", "crash:0", 1);
  auto text = ConvertToText("scan.tif", fixture("real3/tesseract__phototest.tif"));
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Message().starts_with("讀圖片第 1 頁時中止：文字辨識引擎異常結束"))
      << text.error().Message();
}

TEST_F(ConvertPdfTest, DocumentFailures) {
  struct Case {
    const char* File;
    const char* Message;  // empty: ErrNoText
  } cases[] = {
      {"real/sample-files__libreoffice-writer-password.pdf", "PDF 打不開（可能損壞或有密碼保護）："},
      {"real/markitdown__random.bin-renamed.pdf", "PDF 打不開（可能損壞或有密碼保護）："},
      {"real/sample-files__imagemagick-images.pdf", ""},  // pictures without text
      {"real/markitdown__random.bin-renamed.pdf", "圖片打不開（可能損壞或不是圖片）："},
  };
  // The index is needed because the last case reads the same bytes as the second under another
  // name. Those bytes are neither a PDF nor a picture, so the two messages show that the name's
  // extension picks the way they are opened.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto text = ConvertToText(i == 3 ? "not-a-picture.png" : c.File, fixture(c.File));
    ASSERT_FALSE(text.has_value()) << c.File;
    // An empty Message stands for a file that opens well but yields no text, which is told by the
    // kind of error and not by its wording.
    if (*c.Message == '\0') {
      EXPECT_TRUE(text.error().Is(ErrNoText())) << c.File << ": " << text.error().Message();
    } else {
      EXPECT_TRUE(text.error().Message().starts_with(c.Message)) << c.File << ": " << text.error().Message();
    }
  }
}

// A PNG that declares `w` x `h` pixels and holds none of them.
std::string pngHeader(uint32_t w, uint32_t h) {
  std::string png = "\x89PNG\r\n\x1a\n";
  // The type tag is kept together with the data because the checksum of a PNG chunk covers both,
  // though not the length in front.
  std::string ihdr = "IHDR";
  // PNG numbers are big-endian: 200000 is 0x00030D40 and is written as 00 03 0D 40.
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xFF);
  }
  // The length is given because the literal holds zero bytes, at the first of which a plain
  // conversion to std::string would stop.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : ihdr) {
    crc ^= c;
    // CRC-32 one bit at a time. 0u - (crc & 1u) is all ones if the low bit is set and zero if not,
    // so the polynomial is mixed in only in the first case.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  // 0x0d is 13, the size of the data without the tag: 4 bytes of width, 4 of height and the 5
  // above. The checksum has to be right, or a decoder could turn the file down as damaged before
  // it looks at the size.
  png += std::string("\x00\x00\x00\x0d", 4) + ihdr;
  for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((crc >> shift) & 0xFF);
  png += std::string("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
  return png;
}

// A little-endian TIFF whose one frame declares `w` x `h` pixels.
std::string tiffHeader(uint32_t w, uint32_t h) {
  // "II" sets little-endian order, 42 marks a TIFF, and 8 is the offset of the directory, which
  // follows directly.
  std::string t = std::string("II\x2a\x00\x08\x00\x00\x00", 8);
  auto u16 = [&](uint32_t v) { t += static_cast<char>(v & 0xFF), t += static_cast<char>((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  // The directory has two entries of 12 bytes: tag, type 4 for a 32-bit value, a count of 1 and
  // the value. Tag 256 is the width and 257 the height. The zero after them says that no further
  // frame follows, so the file is 8 + 2 + 24 + 4 = 38 bytes.
  u16(2);
  u16(256), u16(4), u32(1), u32(w);
  u16(257), u16(4), u32(1), u32(h);
  u32(0);
  return t;
}

TEST_F(ConvertPdfTest, OversizedPicturesFailBeforeDecoding) {
  struct Case {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"bomb.png", pngHeader(200000, 200000)},
      {"bomb.tif", tiffHeader(100000, 100000)},
  };
  // The PNG declares 4e10 pixels in 45 bytes and the TIFF 1e10 in 38. Since no pixel data is
  // there, a reader that began to decode would meet some other error, or ask for the memory first;
  // 圖片過大 shows that the declared size was judged.
  for (const auto& c : cases) {
    auto text = ConvertToText(c.Name, c.Bytes);
    ASSERT_FALSE(text.has_value()) << c.Name;
    EXPECT_NE(text.error().Message().find("圖片過大"), std::string::npos)
        << c.Name << ": " << text.error().Message();
  }
}

TEST_F(ConvertPdfTest, MissingLanguageIsThatDocumentsError) {
  // Of the two languages joined by +, the message must name the missing one and not eng. The text
  // is compared in full, file name included.
  SetOcrSettings({.Languages = "eng+xx_notinstalled", .MaxPages = 100});
  auto text = ConvertToText("scan.tif", fixture("real3/tesseract__phototest.tif"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "OCR 語言未安裝：xx_notinstalled（找不到 xx_notinstalled.traineddata）");
}

TEST_F(ConvertPdfTest, PageCapLeavesANoteAndProgressIsTold) {
  SetOcrSettings({.Languages = "eng", .MaxPages = 1});
  std::vector<std::pair<int64_t, int64_t>> told;
  // `told` is declared before `progress` and so outlives it, which the callback needs as it holds
  // a reference. The object has to stay in scope during the conversion.
  ScopedOcrProgress progress([&](int64_t page, int64_t pages) { told.emplace_back(page, pages); });
  auto text = ConvertToText("pages.tif", fixture("real3/tika__testTIFF_multipage.tif"));
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_NE(text->find("Page 1"), std::string::npos) << *text;
  EXPECT_EQ(text->find("Page 2"), std::string::npos) << *text;
  EXPECT_NE(text->find("文字辨識只讀到前 1 頁,另有"), std::string::npos) << *text;
  // One call for the one page read, with page 1 of 2: the total is that of the document and not
  // the cap.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::make_pair(int64_t{1}, int64_t{2}));
}

TEST_F(ConvertPdfTest, ConcurrentExtractionsBothFinish) {
  std::string pdf = fixture("real/sample-files__pdflatex-4-pages.pdf");
  // Both start as empty strings because a Result is assigned from each thread. The threads write
  // to separate results and share `pdf` for reading alone, and the results are looked at after
  // both joins.
  base::Result<std::string> a = std::string(), b = std::string();
  std::thread t1([&] { a = ExtractPDF(pdf); });
  std::thread t2([&] { b = ExtractPDF(pdf); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
}

// Q and B records: one document for the engine.
void addDocument(std::string& input, std::string_view request, std::string_view bytes) {
  // A record is a tag, the payload's length in decimal, a newline and the payload with nothing
  // after it: "kind=pdf\n" becomes "Q9\nkind=pdf\n". Since lengths are given, the document's bytes
  // need no escaping.
  input += "Q" + std::to_string(request.size()) + "\n" + std::string(request);
  input += "B" + std::to_string(bytes.size()) + "\n" + std::string(bytes);
}

// Runs `program` on `input` to its end; returns the tags of its answers
// and the payloads of its Z records.
void runEngine(const std::string& program, const std::string& input, std::string* tags,
               std::vector<std::string>* failures) {
  // Returns through pointers because ASSERT macros need a void function. If one fails, `tags`
  // stays empty and the caller's comparison fails as well.
  platform::ProcessOptions options;
  options.Program = program;
  options.StdinData = input;
  // The answers are parsed byte by byte, so what the engine writes as error output must not be
  // mixed into them.
  options.Output = platform::OutputMode::Separate;
  options.Timeout = std::chrono::seconds(60);
  auto run = platform::RunProcess(options);
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->Status.Success()) << run->ErrorOutput;
  engine::RecordView record;
  size_t offset = 0, next = 0;
  while (engine::TakeRecord(run->Output, offset, &record, &next) == engine::Take::Record) {
    *tags += record.Tag;
    offset = next;
    if (record.Tag == 'Z') failures->emplace_back(record.Payload);
  }
  // The loop ends at the first thing that is not a whole record. Reaching the end of the output
  // shows that there was no cut-off record and no stray bytes.
  EXPECT_EQ(offset, run->Output.size());
}

// One engine serves documents one after the other until its input ends,
// each answered in full and closed with E.
TEST_F(ConvertPdfTest, OneEngineServesSeveralDocuments) {
  std::string pdf = fixture("real/sample-files__pdflatex-4-pages.pdf");
  std::string input;
  addDocument(input, "kind=pdf\nfrom=2\n", pdf);
  addDocument(input, "kind=pdf\n", "not a pdf");
  addDocument(input, "kind=image\nlang=../../etc/passwd\n", fixture("real3/tesseract__phototest.tif"));
  std::string tags;
  std::vector<std::string> failures;
  runEngine(engineBin(), input, &tags, &failures);
  // R comes once, at the start. Then OCPPE is the PDF from page index 2, which leaves two of its
  // four pages; XE is the input that is no PDF; ZE is the picture whose language setting was
  // refused. A failed document still gets its E, so the reader knows where the next one begins.
  EXPECT_EQ(tags, "ROCPPEXEZE");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("OCR 語言設定不正確")) << failures[0];
}

// The OCR module is loaded only for a page or picture read by OCR: an
// engine without it still reads text layers, and fails only the documents
// that need OCR, with the cause.
TEST_F(ConvertPdfTest, EngineWithoutItsOcrModuleFailsOnlyOcrDocuments) {
  testing_support::TempDir dir;
  auto engine = dir / "ostrel-engine";
  // The engine is copied alone into an empty directory, so the OCR module is not beside it. Mode
  // 0755 is needed for the copy to be run.
  ASSERT_TRUE(
      platform::WriteFile(engine, platform::ReadFile(platform::PathFromUtf8(engineBin())).value(), 0755));
  std::string input;
  addDocument(input, "kind=pdf\n", fixture("real/sample-files__pdflatex-4-pages.pdf"));
  addDocument(input, "kind=pdf\nlang=eng\n", fixture("real3/kreuzberg__non_searchable.pdf"));
  addDocument(input, "kind=image\nlang=eng\n", fixture("real3/tesseract__phototest.tif"));
  addDocument(input, "kind=pdf\nfrom=3\n", fixture("real/sample-files__pdflatex-4-pages.pdf"));
  std::string tags;
  std::vector<std::string> failures;
  runEngine(platform::Utf8FromPath(engine), input, &tags, &failures);
  // Four P for the four pages with a text layer, then the scan, which gets as far as G before its
  // Z, then the picture, which fails at once. The last request asks for page index 3 and gets its
  // one P, so the same engine goes on working after both failures.
  EXPECT_EQ(tags,
            "ROCPPPPE"
            "OCGZE"
            "ZE"
            "OCPE");
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) {
    EXPECT_TRUE(f.starts_with("OCR 模組無法載入：")) << f;
    EXPECT_NE(f.find("ostrel-ocr"), std::string::npos) << f;
  }
}

TEST_F(ConvertPdfTest, InputThatIsNoRequestEndsTheEngine) {
  platform::ProcessOptions options;
  // Started directly and not through runEngine, which demands a successful exit.
  options.Program = engineBin();
  options.StdinData = "GET / HTTP/1.1\r\n\r\n";
  options.Output = platform::OutputMode::Separate;
  options.Timeout = std::chrono::seconds(30);
  auto run = platform::RunProcess(options);
  ASSERT_TRUE(run.has_value());
  // The engine still greets with its R record, here with an empty payload, then stops at the G,
  // where a Q should be, with exit code 2 and without an answer.
  EXPECT_EQ(run->Output, "R0\n");
  EXPECT_EQ(run->Status.Code, 2);
}

TEST(ConvertPdfStartTest, FailedStartIsRemembered) {
  // The failed start is remembered for the life of the process, so it is provoked in a child,
  // where it cannot spoil the other tests. The threadsafe style starts the test program afresh for
  // that child, so it does not inherit an engine already running here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second call must give the very same message although the path is now good. The child
  // reports its verdict by exit code, and _Exit leaves without running destructors or exit
  // handlers.
  EXPECT_EXIT(
      {
        SetPdfEngineExecutable("/nonexistent/ostrel-engine");
        auto first = ExtractPDF("%PDF-1.4");
        SetPdfEngineExecutable(OSTREL_ENGINE_BIN);
        auto second = ExtractPDF("%PDF-1.4");  // a working engine is not looked for again
        bool ok = !first && !second && first.error().Message().starts_with("PDF 引擎啟動失敗：") &&
                  first.error().Message() == second.error().Message();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace collector
