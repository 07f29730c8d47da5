#include "collector/convert/convert.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <random>

#include "collector/base/utf8.hpp"
#include "collector/convert/command.hpp"
#include "tests/support/zip_builder.hpp"

namespace collector {
namespace {

TEST(ConvertTest, ExtensionOfName) {
  struct Case {
    const char* Name;
    const char* Ext;
  } cases[] = {
      {"docs/Report.PDF", ".pdf"},
      {"archive.tar.gz", ".gz"},
      {"README", ""},
      {"v1.2/README", ""},
      {"name.", "."},
      {".txt", ".txt"},
      {"Ünïcode.ÄBC", ".äbc"},
      {"a/b.MarkDown", ".markdown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionOf(c.Name), c.Ext) << c.Name;
  EXPECT_TRUE(IsPlainText("x/NOTES.TXT"));
  EXPECT_TRUE(IsPlainText("a.markdown"));
  EXPECT_FALSE(IsPlainText("a.csv"));
}

// The scan picks exactly the names conversion has a reader for.
TEST(ConvertTest, DocumentsAreTheNamesWithAReader) {
  for (const char* name : {"a.md", "b.MARKDOWN", "c.txt", "d.csv", "e.Docx", "f.pdf", "g.pptx", "h.xlsx",
                           "i.doc", "j.XLS", "n.ppt"}) {
    EXPECT_TRUE(IsSupportedDocument(name)) << name;
  }
  for (const char* name : {"k.svg", "README", "l.", "dir.pdf/m"}) {
    EXPECT_FALSE(IsSupportedDocument(name)) << name;
    auto converted = ConvertToText(name, "text");
    ASSERT_FALSE(converted) << name;
    EXPECT_TRUE(converted.error().Is(ErrUnsupportedFormat())) << name;
  }
  for (const char* name : {"p.PNG", "q.jpeg", "r.tif", "s.heic", "t.webp"})
    EXPECT_TRUE(IsSupportedDocument(name)) << name;
  EXPECT_EQ(FindDocumentFormat("photo.HEIC")->MediaType, "image/heic");
  EXPECT_EQ(FindDocumentFormat("Slides.PPTX")->MediaType,
            "application/vnd.openxmlformats-officedocument.presentationml.presentation");
}

TEST(ConvertTest, NormalizeText) {
  struct Case {
    std::string In, Out;
  } cases[] = {
      {"a\r\nb\rc", "a\nb\nc"},                          // CR LF is one LF, a lone CR another
      {"a\n\n\n\n\nb", "a\n\nb"},                        // five LFs become two
      {"a\n \n\n\nb", "a\n \n\nb"},                      // a line of one space still counts as a line
      {"\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},              // the byte-order mark stays
      {std::string("a\f\v\x00\x7F\xC2\x85z", 8), "az"},  // controls go
      {"a\tb\t\nc", "a\tb\t\nc"},                        // TAB stays, also at a line end
      {"ＡＢＣ１２３（，：）", "ABC123(,:)"},            // full-width forms
      {"…\u3000x\u00A0y", "... x y"},                    // ellipsis, ideographic and no-break space
      {"ﬁ①", "fi1"},                                     // ligature, circled digit
      {"cafe\u0301 中文，ｘ가\u11A8", "café 中文,x각"},  // compositions across pieces
      {"Ａ\u0301，か\u3099。「ｘ」\u3000\u3000ア",
       "Á,が。「x」  ア"},  // full-width before a mark, kana + mark
      {"a\xFF\xFE"
       "b",
       "a\uFFFD\uFFFD"
       "b"},                         // one U+FFFD per invalid byte
      {"\n\n  x  \n\n", "x"},        // trimmed
      {"a\n\x01\n\n\nb", "a\n\nb"},  // LFs meeting after a dropped control
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeText(c.In), c.Out) << c.In;
  EXPECT_EQ(NormalizeFormatting("（備註）ＡＢ\r\n\n\n\nx"), "（備註）ＡＢ\n\nx");
}

// NFKC of each stretch of valid UTF-8, straight from utf8proc; invalid
// bytes stay as they are.
std::string referenceNFKC(std::string_view text) {
  std::string out;
  auto mapValid = [&](std::string_view valid) {
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
        &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
    out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
    std::free(mapped);
  };
  size_t run = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t rune;
    size_t len = base::DecodeRune(text, i, &rune);
    if (len != 0) {
      i += len;
      continue;
    }
    mapValid(text.substr(run, i - run));
    out += text[i];
    run = ++i;
  }
  mapValid(text.substr(run));
  return out;
}

// The normalisers skip long stretches of ASCII and ideographs in bulk;
// whatever surrounds them (marks that combine across the skipped stretch,
// runes cut at its end, full-width forms, invalid bytes), NFKC is
// utf8proc's, and a document's text normalised where it lies (growing
// past its room at times) comes out as the copying normaliser gives it.
TEST(ConvertTest, NFKCAsUtf8procGivesIt) {
  // clang-format off
  const std::vector<std::string> pieces = {
      "a", "Z", " ", "\n", "中", "文", "丁", "䶵", "𠀀", "、", "。", "「", "」", "，", "Ａ", "\u3000",
      "か", "\u3099", "ア", "가", "\u11A8", "\u0301", "é", "ﬁ", "①", "㎡", "\xFF", "\xE5", "\x80",
      "abcdefghijklmnop", "資料文件轉換測試知識卡片", "䷀", "\u302A", "〸", "〩", "㐀", "一上不中",
      // line ends and controls, and runes NFKC makes longer
      "\r\n", "\r", "\n\n\n", "\t", "\x01", "\x7F", "\u0085", "\u00A0", "½", "ﷺ", "…",
      // the ends of the full-width forms NFKC makes ASCII, and one past them
      "！", "｀", "～", "｟", "\uFF00"};
  // clang-format on
  // Text NFKC leaves as it is takes a pass of its own.
  const std::vector<std::string> stable = {
      "a",    " ",  "中",     "丁", "𠀀",   "、",  "「", "か", "ア", "資料文件轉換測試知識卡片",
      "\r\n", "\r", "\n\n\n", "\t", "\x01", "\x7F"};
  std::mt19937 rng(20261216);
  for (const auto* palette : {&pieces, &stable}) {
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      const int count = static_cast<int>(rng() % 40);
      for (int k = 0; k < count; ++k) text += (*palette)[rng() % palette->size()];
      ASSERT_EQ(NFKC(text), referenceNFKC(text)) << text;
      if (base::IsValidUTF8(text)) {
        auto converted = ConvertToText("t.txt", text);
        ASSERT_EQ(converted.has_value() ? *converted : "", NormalizeText(text)) << text;
      }
    }
  }
}

TEST(ConvertTest, PlainTextDocuments) {
  EXPECT_EQ(ConvertToText("empty.md", "").value(), "");
  EXPECT_EQ(ConvertToText("blank.txt", " \n\t\n").value(), "");
  EXPECT_EQ(ConvertToText("notes.MD", "# Ｔｉｔｌｅ\r\n\r\n\r\n\r\nbody").value(), "# Title\n\nbody");
  // Big5 (code page 950) bytes of 中文測試, and UTF-16 with a byte-order mark.
  EXPECT_EQ(ConvertToText("big5.txt", "\xA4\xA4\xA4\xE5\xB4\xFA\xB8\xD5").value(), "中文測試");
  EXPECT_EQ(ConvertToText("le.txt", std::string("\xFF\xFE\x2D\x4E\x87\x65", 6)).value(), "中文");
  EXPECT_EQ(ConvertToText("be.md", std::string("\xFE\xFF\x00"
                                               "A\xD8\x3D\xDE\x00",
                                               8))
                .value(),
            "A\U0001F600");
  // Neither UTF-8 nor Big5 throughout: each bad byte is U+FFFD. Latin-1
  // that happens to pair up as rare ideographs is not taken for Big5.
  EXPECT_EQ(ConvertToText("bad.txt",
                          "a\xFF"
                          "b")
                .value(),
            "a\uFFFD"
            "b");
  EXPECT_EQ(ConvertToText("latin1.txt",
                          "Ann\xE9"
                          "e, caf\xE9s")
                .value(),
            "Ann\uFFFD"
            "e, caf\uFFFD"
            "s");
}

TEST(ConvertTest, UnsupportedFormats) {
  struct Case {
    const char* Name;
    const char* Message;
  } cases[] = {
      {"README", "尚未支援的檔案格式："},
      {"archive.ZIP", "尚未支援的檔案格式：.zip"},
      {"photo.PSD", "尚未支援的檔案格式：.psd"},
  };
  for (const auto& c : cases) {
    auto r = ConvertToText(c.Name, "x");
    ASSERT_FALSE(r.has_value()) << c.Name;
    EXPECT_EQ(r.error().Message(), c.Message);
    EXPECT_TRUE(r.error().Is(ErrUnsupportedFormat()));
  }
}

TEST(ConvertTest, ExtractorOutputRules) {
  // Upper-case .PPTX reaches the slide extractor and keeps its full-width marker.
  std::string deck =
      testing_zip::BuildZip({{"ppt/slides/slide1.xml", testing_zip::SlideXML({"ＡＢ"})},
                             {"ppt/notesSlides/notesSlide1.xml", testing_zip::SlideXML({"n"})}});
  EXPECT_EQ(ConvertToText("DECK.PPTX", deck).value(), "## 投影片 1\n\nAB\n\n（備註）\nn");
  // A Word document without text is ErrNoText, not wrapped.
  auto empty = ConvertToText("a.docx", testing_zip::Docx("<w:p/><w:p/>"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "檔案裡沒有可抽取的文字");
  EXPECT_TRUE(empty.error().Is(ErrNoText()));
  // A table note reaches the caller in compatibility form.
  std::string csv;
  for (int i = 0; i < 502; ++i) csv += "r\n";
  EXPECT_TRUE(ConvertToText("t.csv", csv).value().ends_with("(表格過大,只取前 500 列)"));
}

TEST(ConvertTest, ConvertCommandUsage) {
  EXPECT_EQ(RunConvertCommand({}), 2);
  EXPECT_EQ(RunConvertCommand({"/nonexistent/file.md"}), 1);
}

}  // namespace
}  // namespace collector
