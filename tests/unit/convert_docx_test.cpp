/*
 * Runs ExtractDocx over Word archives built in memory and compares the raw text it returns. Small
 * bodies show how paragraphs, breaks, tabs, fields and tracked changes come out, and one of them
 * also goes through ConvertToText to show what normalisation changes. The remaining tests feed in
 * broken archives and XML, where the failing stage is told apart by how the error message begins.
 */
#include "collector/convert/docx.hpp"

#include <gtest/gtest.h>

#include "collector/convert/convert.hpp"
#include "tests/support/zip_builder.hpp"

namespace collector {
namespace {

using testing_zip::BuildZip;
using testing_zip::Docx;

TEST(ConvertDocxTest, TextRules) {
  struct Case {
    const char* What;
    std::string Body;
    std::string Raw;  // ExtractDocx
  } cases[] = {
      {"paragraphs start with LF", "<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p><w:r><w:t>b</w:t></w:r></w:p>",
       "\na\nb"},
      {"tab stop in properties comes first",
       "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" "
       "w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r></w:p>",
       "\n\tx"},
      {"break and tab", "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r></w:p>",
       "\na\nb\tc"},
      {"two empty paragraphs",
       "<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p/><w:p/><w:p><w:r><w:t>b</w:t></w:r></w:p>", "\na\n\n\nb"},
      {"field instruction kept",
       "<w:p><w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:t>1</w:t></w:r></w:p>", "\n PAGE 1"},
      {"entities and CDATA", "<w:p><w:r><w:t>&lt;&amp;&#x4E2D;<![CDATA[<x>]]></w:t></w:r></w:p>",
       "\n<&中<x>"},
      {"tracked deletion left out",
       "<w:p><w:r><w:t>keep</w:t></w:r><w:del w:id=\"1\"><w:r><w:delText>gone</w:delText></w:r></w:del>"
       "<w:ins w:id=\"2\"><w:r><w:t> new</w:t></w:r></w:ins></w:p>",
       "\nkeep new"},
  };
  // A paragraph writes its LF before its text, so an empty one adds a lone LF. With two empty
  // paragraphs between a and b, that makes three LFs in a row: one for each empty paragraph and
  // one that starts b.
  for (const auto& c : cases) {
    auto text = ExtractDocx(Docx(c.Body));
    ASSERT_TRUE(text.has_value()) << c.What << ": " << text.error().Message();
    EXPECT_EQ(*text, c.Raw) << c.What;
  }
  // The empty line between paragraphs survives normalisation once.
  EXPECT_EQ(ConvertToText("a.docx", Docx(cases[3].Body)).value(), "a\n\nb");
}

TEST(ConvertDocxTest, Failures) {
  // A well-formed document, so that the cases using it can fail only for the member's name or its
  // compression method. The name lookup is case-sensitive: word/Document.xml does not stand in for
  // word/document.xml.
  std::string doc =
      "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p></w:body></w:document>";
  struct Case {
    const char* What;
    std::string Bytes;
    std::string Prefix;
  } cases[] = {
      {"not a zip", "\xD0\xCF\x11\xE0 legacy", "docx 解壓失敗（可能是舊版 .doc 或檔案損壞）："},
      {"no main part", BuildZip({{"word/Document.xml", doc}}), "docx 缺少 word/document.xml"},
      {"unsupported method", BuildZip({{"word/document.xml", doc, ZIP_CM_BZIP2}}),
       "讀 word/document.xml 失敗："},
      {"malformed xml", BuildZip({{"word/document.xml", "<w:document><w:p></w:document>"}}),
       "解析 document.xml 失敗："},
      {"other encoding",
       BuildZip({{"word/document.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>"}}),
       "解析 document.xml 失敗："},
      {"entity declarations", BuildZip({{"word/document.xml", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"}}),
       "解析 document.xml 失敗："},
  };
  for (const auto& c : cases) {
    auto text = ExtractDocx(c.Bytes);
    ASSERT_FALSE(text.has_value()) << c.What;
    EXPECT_TRUE(text.error().Message().starts_with(c.Prefix)) << c.What << ": " << text.error().Message();
  }
}

// A ZIP local header takes 30 bytes plus the member name, so with word/document.xml (17 bytes) the
// data starts at offset 47 and the flips at 60 and 70 land inside it. The archive still opens; the
// damage shows up later and is reported under the parsing prefix, not the reading one.
TEST(ConvertDocxTest, DamagedDeflateStream) {
  std::string body(20000, 'x');
  std::string bytes = Docx("<w:p><w:r><w:t>" + body + "</w:t></w:r></w:p>");
  // Flip bytes inside the compressed data of the only member.
  bytes[60] = static_cast<char>(bytes[60] ^ 0x55);
  bytes[70] = static_cast<char>(bytes[70] ^ 0x55);
  auto text = ExtractDocx(bytes);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Message().starts_with("解析 document.xml 失敗：")) << text.error().Message();
}

}  // namespace
}  // namespace collector
