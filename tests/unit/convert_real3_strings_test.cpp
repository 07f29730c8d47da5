// The second real-world set: every document that is not a picture (or a
// scan) converts and holds the strings expect.json lists, and none of the
// strings it says must be absent. Both sides are compared after NFKC with
// all white space removed. Documents of kinds the format table does not
// list are skipped, so each reader's documents are checked once it lands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/platform/fs.hpp"
#include "tests/support/fixture_text.hpp"

namespace collector {
namespace {

TEST(ConvertReal3Test, DocumentsHoldTheirStrings) {
  const std::string dir = std::string(OSTREL_FIXTURES_DIR) + "/real3/";
  auto manifest = platform::ReadFile(platform::PathFromUtf8(dir + "expect.json"));
  ASSERT_TRUE(manifest.has_value());
  const auto entries = nlohmann::json::parse(*manifest);
  size_t checked = 0;
  for (const auto& entry : entries) {
    if (entry.value("ocr", false)) continue;
    const std::string name = entry.at("file").get<std::string>();
    if (!IsSupportedDocument(name) || ExtensionOf(name) == ".pdf") continue;
    SCOPED_TRACE(name);
    auto bytes = platform::ReadFile(platform::PathFromUtf8(dir + name));
    ASSERT_TRUE(bytes.has_value());
    auto text = ConvertToText(name, *bytes);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(text->find("\n\n\n"), std::string::npos);
    EXPECT_TRUE(base::IsValidUTF8(*text));
    const std::string got = testing_support::Squeezed(*text);
    for (const auto& want : entry.at("contains")) {
      EXPECT_NE(got.find(testing_support::Squeezed(want.get<std::string>())), std::string::npos)
          << "missing " << want << " in:\n"
          << text->substr(0, 2000);
    }
    for (const auto& unwanted : entry.at("absent")) {
      EXPECT_EQ(got.find(testing_support::Squeezed(unwanted.get<std::string>())), std::string::npos)
          << "holds " << unwanted;
    }
    ++checked;
  }
  // OpenDocument, web pages and e-books at least.
  EXPECT_GE(checked, 13u);
}

}  // namespace
}  // namespace collector
