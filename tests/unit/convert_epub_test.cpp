/*
 * Builds small e-books in memory and compares the whole text that ConvertToText makes of them. The
 * helpers nest: book() lists the archive members and fills in the container, two chapters and a
 * package whose reading order the test supplies, while convert() turns a result or an error into
 * one string. The tests then vary the reading order, take members away or add an encryption file.
 * Path resolution is checked on its own through EpubMemberPath.
 */
#include "collector/convert/epub.hpp"

#include <gtest/gtest.h>

#include "collector/convert/convert.hpp"
#include "tests/support/zip_builder.hpp"

namespace collector {
namespace {

using testing_zip::BuildZip;
using testing_zip::Member;

const std::string kContainer =
    "<?xml version=\"1.0\"?><container version=\"1.0\" "
    "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
    "<rootfiles><rootfile full-path=\"OPS/book.opf\" "
    "media-type=\"application/oebps-package+xml\"/></rootfiles>"
    "</container>";

// The manifest stays fixed and only the spine varies. Its hrefs need resolving before they match a
// member: c1 has an encoded space (text/ch%201.xhtml is stored as OPS/text/ch 1.xhtml), and c2
// climbs out of OPS, comes back and carries a fragment. The id css names something that is no
// page, and gone names a member that book() never adds.
std::string package(std::string_view spine) {
  return "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
         "<metadata "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>書名</dc:title></metadata><manifest>"
         "<item id=\"c1\" href=\"text/ch%201.xhtml\" media-type=\"application/xhtml+xml\"/>"
         "<item id=\"c2\" href=\"../OPS/text/ch2.xhtml#start\" media-type=\"application/xhtml+xml\"/>"
         "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>"
         "<item id=\"gone\" href=\"missing.xhtml\" media-type=\"application/xhtml+xml\"/></manifest><spine>" +
         std::string(spine) + "</spine></package>";
}

std::string chapter(std::string_view title, std::string_view text) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><html "
         "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
         std::string(title) + "</title></head><body><h1>" + std::string(title) + "</h1><p>" +
         std::string(text) + "</p></body></html>";
}

// The order matters. Chapter two is stored before chapter one, so archive order differs from a c1,
// c2 spine, and the fallback test removes the container as the second member and the package as
// the last.
std::vector<Member> book(std::string_view spine) {
  return {{"mimetype", "application/epub+zip", ZIP_CM_STORE}, {"META-INF/container.xml", kContainer},
          {"OPS/text/ch2.xhtml", chapter("第二章", "後來")},  {"OPS/style.css", "p { color: red }"},
          {"OPS/text/ch 1.xhtml", chapter("第一章", "起初")}, {"OPS/book.opf", package(spine)}};
}

std::string convert(const std::string& bytes) {
  auto text = ConvertToText("book.epub", bytes);
  if (!text) return "error: " + text.error().Message();
  return *text;
}

TEST(ConvertEpubTest, SpineOrder) {
  // The stylesheet, the absent page and the second mention of c1 add nothing and raise no error.
  EXPECT_EQ(convert(BuildZip(book("<itemref idref=\"c1\"/><itemref idref=\"css\"/><itemref idref=\"gone\"/>"
                                  "<itemref idref=\"c2\"/><itemref idref=\"c1\"/>"))),
            "# 書名\n\n# 第一章\n\n起初\n\n# 第二章\n\n後來");
  EXPECT_EQ(convert(BuildZip(book("<itemref idref=\"c2\"/><itemref idref=\"c1\"/>"))),
            "# 書名\n\n# 第二章\n\n後來\n\n# 第一章\n\n起初");
}

TEST(ConvertEpubTest, FallsBackWithoutContainerOrPackage) {
  auto members = book("<itemref idref=\"c2\"/><itemref idref=\"c1\"/>");
  members.erase(members.begin() + 1);  // no container: the package is found by its extension
  EXPECT_EQ(convert(BuildZip(members)), "# 書名\n\n# 第二章\n\n後來\n\n# 第一章\n\n起初");
  members.pop_back();  // no package either: the pages in archive order
  // The book title is gone too, since it came from the package's metadata.
  EXPECT_EQ(convert(BuildZip(members)), "# 第二章\n\n後來\n\n# 第一章\n\n起初");
}

TEST(ConvertEpubTest, Failures) {
  auto members = book("<itemref idref=\"c1\"/>");
  members.push_back(
      {"META-INF/encryption.xml",
       "<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
       "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\"><enc:EncryptedData><enc:CipherData>"
       "<enc:CipherReference URI=\"OPS/text/ch%201.xhtml\"/></enc:CipherData></enc:EncryptedData>"
       "</encryption>"});
  // One encrypted page is enough to refuse the whole book, although the archive itself opens and
  // its other members are readable.
  EXPECT_EQ(convert(BuildZip(members)), "error: epub 有數位版權保護（DRM），無法讀取");
  EXPECT_TRUE(convert("not a zip").starts_with("error: epub 解壓失敗（可能是檔案損壞）："));
  EXPECT_EQ(convert(BuildZip({{"mimetype", "application/epub+zip"}})),
            "error: epub 找不到書的內容（缺少 OPF 套件文件）");
}

TEST(ConvertEpubTest, MemberPaths) {
  struct Case {
    const char* Package;
    const char* Href;
    const char* Path;
  } cases[] = {
      {"OPS/book.opf", "ch1.xhtml", "OPS/ch1.xhtml"},
      {"book.opf", "text/ch1.xhtml", "text/ch1.xhtml"},
      {"OPS/book.opf", "../ch1.xhtml", "ch1.xhtml"},
      {"OPS/book.opf", "./a/../b%20c.xhtml#frag", "OPS/b c.xhtml"},
      {"OPS/book.opf", "/root.xhtml", "root.xhtml"},
      {"OPS/book.opf", "../../escape.xhtml", ""},
  };
  // Hrefs resolve against the package's directory, or the archive root after a leading slash. For
  // ./a/../b%20c.xhtml#frag the dot goes, a is cancelled by the step up, %20 becomes a space and
  // the fragment is cut, leaving OPS/b c.xhtml. Climbing above the root gives an empty path.
  for (const auto& c : cases) EXPECT_EQ(EpubMemberPath(c.Package, c.Href), c.Path) << c.Href;
}

}  // namespace
}  // namespace collector
