#include "collector/convert/ole.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/cfb_builder.hpp"

namespace collector {
namespace {

namespace fs = std::filesystem;
using testing_cfb::BuildCompound;

std::string readFixture(const std::string& name) {
  auto bytes = platform::ReadFile(fs::path(OSTREL_FIXTURES_DIR) / "real3" / fs::u8path(name));
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

// NFKC with every white-space character removed, as the expected strings
// are compared.
std::string squeeze(std::string_view text) {
  std::string folded = NFKC(text), out;
  for (size_t i = 0; i < folded.size();) {
    char32_t r;
    size_t len = base::DecodeRune(folded, i, &r);
    if (len == 0) len = 1;
    if (len > 1 || !IsUnicodeSpace(r)) out.append(folded, i, len);
    i += len;
  }
  return out;
}

// Every legacy Office document of the real-world set holds its strings.
TEST(ConvertOleTest, RealDocumentsHoldTheirStrings) {
  auto listing = platform::ReadFile(fs::path(OSTREL_FIXTURES_DIR) / "real3" / "expect.json");
  ASSERT_TRUE(listing);
  auto entries = nlohmann::json::parse(*listing);
  int checked = 0;
  for (const auto& entry : entries) {
    std::string format = entry["format"];
    if (format != "doc" && format != "xls" && format != "ppt") continue;
    std::string name = entry["file"];
    auto text = ConvertToText(name, readFixture(name));
    ASSERT_TRUE(text) << name << ": " << text.error().Message();
    std::string got = squeeze(*text);
    for (const auto& want : entry["contains"]) {
      EXPECT_NE(got.find(squeeze(want.get<std::string>())), std::string::npos) << name << " lacks " << want;
    }
    for (const auto& unwanted : entry["absent"]) {
      EXPECT_EQ(got.find(squeeze(unwanted.get<std::string>())), std::string::npos) << name << " holds " << unwanted;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace collector
