// The real RTF and mail documents of the second set hold the strings their
// sources say a correct reading holds, and none of the markup.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/path.hpp"

namespace collector {
namespace {

// NFKC with every white-space character removed: how the strings compare.
std::string squeeze(std::string_view text) {
  std::string folded = NFKC(text);
  std::string out;
  for (size_t i = 0; i < folded.size();) {
    char32_t rune;
    size_t len = base::DecodeRune(folded, i, &rune);
    if (len == 0) {
      out += folded[i++];
      continue;
    }
    if (!IsUnicodeSpace(rune)) out.append(folded, i, len);
    i += len;
  }
  return out;
}

TEST(ConvertReal3MailTest, EveryDocumentHoldsItsStrings) {
  const std::filesystem::path dir = std::filesystem::path(OSTREL_FIXTURES_DIR) / "real3";
  auto listing = platform::ReadFile(dir / "expect.json");
  ASSERT_TRUE(listing.has_value()) << listing.error().Message();
  auto expect = nlohmann::json::parse(*listing);
  int checked = 0;
  for (const auto& entry : expect) {
    const std::string format = entry.value("format", "");
    if (format != "rtf" && format != "eml" && format != "msg") continue;
    const std::string file = entry.at("file").get<std::string>();
    SCOPED_TRACE(file);
    auto bytes = platform::ReadFile(dir / file);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    auto text = ConvertToText(file, *bytes);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    const std::string got = squeeze(*text);
    for (const auto& s : entry.at("contains"))
      EXPECT_NE(got.find(squeeze(s.get<std::string>())), std::string::npos) << "missing " << s << " in\n"
                                                                            << *text;
    for (const auto& s : entry.at("absent"))
      EXPECT_EQ(got.find(squeeze(s.get<std::string>())), std::string::npos) << "holds " << s << " in\n"
                                                                            << *text;
    ++checked;
  }
  EXPECT_GE(checked, 7);
}

}  // namespace
}  // namespace collector
