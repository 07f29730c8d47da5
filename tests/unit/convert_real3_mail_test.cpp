// The real RTF and mail documents of the second set hold the strings their
// sources say a correct reading holds, and none of the markup.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/path.hpp"
#include "tests/support/fixture_text.hpp"

namespace collector {
namespace {

TEST(ConvertReal3MailTest, EveryDocumentHoldsItsStrings) {
  const std::filesystem::path dir = std::filesystem::path(OSTREL_FIXTURES_DIR) / "real3";
  auto listing = platform::ReadFile(dir / "expect.json");
  ASSERT_TRUE(listing.has_value()) << listing.error().Message();
  auto expect = nlohmann::json::parse(*listing);
  int checked = 0;
  for (const auto& entry : expect) {
    // An entry without a format reads as "" and is passed over by the next line.
    const std::string format = entry.value("format", "");
    if (format != "rtf" && format != "eml" && format != "msg") continue;
    const std::string file = entry.at("file").get<std::string>();
    SCOPED_TRACE(file);
    auto bytes = platform::ReadFile(dir / file);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    auto text = ConvertToText(file, *bytes);
    // Stops the whole test at the first document that fails to convert, so later entries go
    // unchecked until it is mended.
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    // The text and each listed string pass through the same Squeezed, so differences it removes
    // can't cause a mismatch.
    const std::string got = testing_support::Squeezed(*text);
    // at() throws on a missing key, so each mail or RTF entry needs both "contains" and "absent",
    // even if empty.
    for (const auto& s : entry.at("contains"))
      EXPECT_NE(got.find(testing_support::Squeezed(s.get<std::string>())), std::string::npos)
          << "missing " << s << " in\n"
          << *text;
    for (const auto& s : entry.at("absent"))
      EXPECT_EQ(got.find(testing_support::Squeezed(s.get<std::string>())), std::string::npos)
          << "holds " << s << " in\n"
          << *text;
    ++checked;
  }
  // Keeps the test from passing with nothing done, as when the listing names no such formats.
  EXPECT_GE(checked, 7);
}

}  // namespace
}  // namespace collector
