// Every picture and scanned PDF of the second real-world set converts and
// holds its strings.
//
// The rule for OCR text: white space is removed from both sides (OCR puts
// spaces between CJK characters); a string is held when the text contains
// it, or a stretch of the text within one edit per four characters of it
// (an OCR misreading of a character or two). Each document must hold at
// least half of its strings, and the whole set nine in ten of them. One
// document is beyond OCR of printed text and only has to convert or be
// found empty: a street-sign photo (scene text).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/pdf.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/process.hpp"

namespace collector {
namespace {

std::u32string runes(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t len = base::DecodeRune(text, i, &r);
    if (len == 0) {
      ++i;
      continue;
    }
    i += len;
    if (!IsUnicodeSpace(r)) out += r;
  }
  return out;
}

// The fewest edits that turn `pattern` into some stretch of `text`.
size_t nearestStretch(const std::u32string& pattern, const std::u32string& text) {
  std::vector<size_t> prev(pattern.size() + 1), cur(pattern.size() + 1);
  for (size_t i = 0; i <= pattern.size(); ++i) prev[i] = i;
  size_t best = pattern.size();
  for (char32_t t : text) {
    cur[0] = 0;  // a stretch may start anywhere
    for (size_t i = 1; i <= pattern.size(); ++i) {
      cur[i] = std::min({prev[i] + 1, cur[i - 1] + 1, prev[i - 1] + (pattern[i - 1] == t ? 0 : 1)});
    }
    best = std::min(best, cur[pattern.size()]);
    std::swap(prev, cur);
  }
  return best;
}

bool holds(const std::string& text, const std::string& wanted) {
  std::u32string t = runes(text), w = runes(wanted);
  if (t.find(w) != std::u32string::npos) return true;
  return nearestStretch(w, t) <= w.size() / 4;
}

TEST(StringRule, ToleratesAFewMisreadings) {
  EXPECT_TRUE(holds("始 終 如 壹", "始終如壹"));
  EXPECT_TRUE(holds("台終如壹", "始終如壹"));                                        // one in four wrong
  EXPECT_TRUE(holds("元 来 日本 語 は 漢文 に 人 短い", "元来日本語は漢文に倣い"));  // two in eleven
  EXPECT_FALSE(holds("台終人壹", "始終如壹"));                                       // two in four
  EXPECT_FALSE(holds("The quick brown fox", "The lazy dog"));
}

// Languages other than the default, by document.
const std::map<std::string, std::string> kLanguages = {
    {"paddleocr__11.jpg", "chi_sim+eng"},
    {"paddleocr__00059985.jpg", "chi_sim+eng"},
    {"easyocr__chinese.jpg", "chi_sim+eng"},
    {"kreuzberg__jpn_vert.jpeg", "jpn_vert"},
};
const char* const kSceneText = "easyocr__chinese.jpg";

TEST(ConvertOcrTest, EveryPictureAndScanHoldsItsStrings) {
  const char* bin = OSTREL_ENGINE_BIN;
  // Minutes of OCR under the sanitizers; the engine's paths are covered
  // there by convert_pdf_test.
  if (OSTREL_SANITIZED_BUILD) GTEST_SKIP() << "OCR of the whole set is left to the plain build";
  setenv("OMP_THREAD_LIMIT", "1", 1);
  SetPdfEngineExecutable(bin);
  const std::string dir = std::string(OSTREL_FIXTURES_DIR) + "/real3/";
  auto expect =
      nlohmann::json::parse(platform::ReadFile(platform::PathFromUtf8(dir + "expect.json")).value());

  struct Outcome {
    std::string File;
    std::vector<std::string> Wanted;
    base::Result<std::string> Text = std::string();
  };
  std::vector<Outcome> outcomes;
  for (const auto& e : expect) {
    if (!e.value("ocr", false)) continue;
    Outcome o{.File = e["file"].get<std::string>(), .Wanted = e["contains"].get<std::vector<std::string>>()};
    outcomes.push_back(std::move(o));
  }
  ASSERT_GE(outcomes.size(), 14u);
  for (Outcome& o : outcomes) {
    auto lang = kLanguages.find(o.File);
    SetOcrSettings({.Languages = lang == kLanguages.end() ? "chi_tra+eng" : lang->second, .MaxPages = 100});
    o.Text = ConvertToText(o.File, platform::ReadFile(platform::PathFromUtf8(dir + o.File)).value());
  }
  SetOcrSettings({});

  size_t wanted = 0, held = 0;
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.File);
    if (o.File == kSceneText || o.Wanted.empty()) {
      // Converts, or is found to hold no text: never a decoding failure.
      EXPECT_TRUE(o.Text.has_value() || o.Text.error().Is(ErrNoText())) << o.Text.error().Message();
      continue;
    }
    ASSERT_TRUE(o.Text.has_value()) << o.Text.error().Message();
    size_t here = 0;
    for (const auto& w : o.Wanted) {
      bool ok = holds(*o.Text, w);
      here += ok;
      if (!ok) std::printf("%s: not held: %s\n", o.File.c_str(), w.c_str());
    }
    wanted += o.Wanted.size();
    held += here;
    EXPECT_GE(here * 2, o.Wanted.size()) << o.Text->substr(0, 400);
  }
  EXPECT_GE(held * 10, wanted * 9) << held << " of " << wanted;
}

}  // namespace
}  // namespace collector
