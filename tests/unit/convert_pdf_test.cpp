#include "collector/convert/pdf.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "collector/convert/convert.hpp"
#include "collector/platform/fs.hpp"

// This test program doubles as the PDF engine child: started with the
// engine's subcommand it runs the child and exits before any test runs.
// OSTREL_TEST_PDF_CRASH_PAGE / OSTREL_TEST_PDF_HANG_PAGE make it fail on
// that page (zero-based), as a damaged file might.
namespace {

std::vector<std::string> ownArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

void misbehave(int page) {
  if (const char* crash = std::getenv("OSTREL_TEST_PDF_CRASH_PAGE"); crash && std::atoi(crash) == page)
    std::abort();
  if (const char* hang = std::getenv("OSTREL_TEST_PDF_HANG_PAGE"); hang && std::atoi(hang) == page) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

const bool kEngineChild = [] {
  auto args = ownArgs();
  if (args.size() >= 2 && args[1] == collector::kPdfEngineCommand) {
    collector::SetPdfEnginePageHook(misbehave);
    std::fflush(stdout);
    std::_Exit(collector::RunPdfEngineChild({args.begin() + 2, args.end()}));
  }
  return false;
}();

}  // namespace

namespace collector {
namespace {

std::string fixture(const std::string& name) {
  return platform::ReadFile(platform::PathFromUtf8(std::string(OSTREL_FIXTURES_DIR) + "/real/" + name))
      .value();
}

class ConvertPdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPdfEngineExecutable("/proc/self/exe");
    SetPdfEngineDeadline(std::chrono::seconds(120));
    unsetenv("OSTREL_TEST_PDF_CRASH_PAGE");
    unsetenv("OSTREL_TEST_PDF_HANG_PAGE");
  }
};

TEST_F(ConvertPdfTest, PagesJoinedWithLF) {
  auto text = ConvertToText("paper.pdf", fixture("sample-files__pdflatex-4-pages.pdf"));
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_NE(text->find("Hello, here is some text"), std::string::npos);
}

TEST_F(ConvertPdfTest, EngineCrashFailsOnlyThatPage) {
  setenv("OSTREL_TEST_PDF_CRASH_PAGE", "1", 1);
  auto raw = ExtractPDF(fixture("sample-files__pdflatex-4-pages.pdf"));
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  size_t failure = raw->find("\n（第 2 頁讀取失敗）\n");
  ASSERT_NE(failure, std::string::npos) << *raw;
  EXPECT_EQ(raw->find("讀取失敗", failure + 20), std::string::npos) << "pages 3 and 4 read by a fresh engine";
  EXPECT_GT(failure, 100u) << "page 1 kept";
  EXPECT_GT(raw->size() - failure, 100u) << "pages 3 and 4 kept";
  auto text = ConvertToText("paper.pdf", fixture("sample-files__pdflatex-4-pages.pdf")).value();
  EXPECT_NE(text.find("(第 2 頁讀取失敗)"), std::string::npos);
}

TEST_F(ConvertPdfTest, EngineHangIsKilledAtTheDeadline) {
  setenv("OSTREL_TEST_PDF_HANG_PAGE", "0", 1);
  SetPdfEngineDeadline(std::chrono::seconds(2));
  auto start = std::chrono::steady_clock::now();
  auto raw = ExtractPDF(fixture("sample-files__pdflatex-4-pages.pdf"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().Message().find("PDF 引擎逾時"), std::string::npos) << raw.error().Message();
}

TEST_F(ConvertPdfTest, DocumentFailures) {
  struct Case {
    const char* File;
    const char* Message;  // empty: ErrNoText
  } cases[] = {
      {"sample-files__libreoffice-writer-password.pdf", "PDF 打不開（可能損壞或有密碼保護）："},
      {"markitdown__random.bin-renamed.pdf", "PDF 打不開（可能損壞或有密碼保護）："},
      {"sample-files__imagemagick-images.pdf", ""},
      {"markitdown__MEDRPT-2024-PAT-3847_medical_report_scan.pdf", ""},
  };
  for (const auto& c : cases) {
    auto text = ConvertToText(c.File, fixture(c.File));
    ASSERT_FALSE(text.has_value()) << c.File;
    if (*c.Message == '\0') {
      EXPECT_TRUE(text.error().Is(ErrNoText())) << c.File << ": " << text.error().Message();
    } else {
      EXPECT_TRUE(text.error().Message().starts_with(c.Message)) << c.File << ": " << text.error().Message();
    }
  }
}

TEST_F(ConvertPdfTest, ConcurrentExtractionsBothFinish) {
  std::string pdf = fixture("sample-files__pdflatex-4-pages.pdf");
  base::Result<std::string> a = std::string(), b = std::string();
  std::thread t1([&] { a = ExtractPDF(pdf); });
  std::thread t2([&] { b = ExtractPDF(pdf); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
}

TEST(ConvertPdfStartTest, FailedStartIsRemembered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetPdfEngineExecutable("/nonexistent/collector");
        auto first = ExtractPDF("%PDF-1.4");
        SetPdfEngineExecutable("/proc/self/exe");  // a working engine is not tried again
        auto second = ExtractPDF("%PDF-1.4");
        bool ok = !first && !second && first.error().Message().starts_with("PDF 引擎啟動失敗：") &&
                  first.error().Message() == second.error().Message();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConvertPdfChildTest, ProtocolInProcess) {
  std::string pdf = fixture("sample-files__pdflatex-4-pages.pdf");
  std::FILE* in = fmemopen(pdf.data(), pdf.size(), "rb");
  char* out_buf = nullptr;
  size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buf, &out_size);
  EXPECT_EQ(RunPdfEngineChild({"--from", "2"}, in, out), 0);
  std::fclose(in);
  std::fclose(out);
  std::string output(out_buf, out_size);
  free(out_buf);
  EXPECT_TRUE(output.starts_with("R0\nO0\nC1\n4")) << output.substr(0, 20);
  EXPECT_EQ(std::count(output.begin(), output.end(), 'P') >= 2, true);
}

}  // namespace
}  // namespace collector
