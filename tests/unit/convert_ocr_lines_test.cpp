// Lines of Chinese that the English model takes over when a page is read
// with both (phrases coming out as "RBARM, MEK,") are read again by the
// Chinese model, while English words in Chinese lines stay English.
//
// The fixture: four lines of classical Chinese and two of modern Chinese
// with English names, typeset in WenQuanYi Micro Hei at 12 pt and scanned
// at 300 dpi (bench/ocr/make_pages.py). Read with chi_tra+eng, Tesseract
// alone reads six of the classical phrases as Latin letters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/pdf.hpp"
#include "collector/platform/fs.hpp"

namespace collector {
namespace {

std::u32string runes(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t len = base::DecodeRune(text, i, &r);
    i += len == 0 ? 1 : len;
    if (len != 0 && !IsUnicodeSpace(r)) out += r;
  }
  return out;
}

// True when some stretch of `text` is within one edit per four characters
// of `pattern` (an OCR misreading of a rare character).
bool holds(const std::string& text, const std::string& pattern) {
  std::u32string t = runes(text), p = runes(pattern);
  std::vector<size_t> prev(p.size() + 1), cur(p.size() + 1);
  for (size_t i = 0; i <= p.size(); ++i) prev[i] = i;
  size_t best = p.size();
  for (char32_t c : t) {
    cur[0] = 0;
    for (size_t i = 1; i <= p.size(); ++i)
      cur[i] = std::min({prev[i] + 1, cur[i - 1] + 1, prev[i - 1] + (p[i - 1] == c ? 0 : 1)});
    best = std::min(best, cur[p.size()]);
    std::swap(prev, cur);
  }
  return best <= p.size() / 4;
}

// The runs of two or more Latin letters, in order.
std::vector<std::string> latinWords(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      word += c;
      continue;
    }
    if (word.size() >= 2) out.push_back(word);
    word.clear();
  }
  return out;
}

TEST(ConvertOcrLinesTest, ChineseLinesStayChineseAndEnglishWordsStayEnglish) {
  setenv("OMP_THREAD_LIMIT", "1", 1);
  SetPdfEngineExecutable(OSTREL_ENGINE_BIN);
  SetOcrSettings({.Languages = "chi_tra+eng", .MaxPages = 10});
  const std::string file = std::string(OSTREL_FIXTURES_DIR) + "/ocr/cjk_lines_with_latin.png";
  auto text =
      ConvertToText("cjk_lines_with_latin.png", platform::ReadFile(platform::PathFromUtf8(file)).value());
  SetOcrSettings({});
  ASSERT_TRUE(text.has_value()) << text.error().Message();

  // The phrases the English model had read as Latin letters.
  for (const char* phrase : {"欲窮其林", "林盡水源", "纔通人", "復行數十步", "屋舍儼然", "見漁人"}) {
    EXPECT_TRUE(holds(*text, phrase)) << phrase << " not in:\n" << *text;
  }
  // Latin letters only where the page has English words.
  EXPECT_EQ(latinWords(*text),
            (std::vector<std::string>{"Microsoft", "Teams", "Figma", "Adobe", "Illustrator"}))
      << *text;
}

}  // namespace
}  // namespace collector
