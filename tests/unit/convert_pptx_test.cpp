/*
 * Tests the slide-deck reader on zip archives built in memory from member names and slide XML.
 * Whole decks go through ConvertToText and the result is compared in full, while the failure cases
 * call ExtractPPTX directly to see its own errors. The last test covers the function that takes a
 * slide's number from its member name, on which slide order and headings rest.
 */
#include "collector/convert/pptx.hpp"

#include <gtest/gtest.h>

#include "collector/convert/convert.hpp"
#include "tests/support/zip_builder.hpp"

namespace collector {
namespace {

using testing_zip::BuildZip;
using testing_zip::Member;
using testing_zip::SlideXML;

std::string slide(int n) {
  return "ppt/slides/slide" + std::to_string(n) + ".xml";
}
std::string notes(int n) {
  return "ppt/notesSlides/notesSlide" + std::to_string(n) + ".xml";
}

// Order is numeric: members stored as 10, 2, 1 come out as 1, 2, 10, where byte order would put
// slide10 before slide2. Headings keep the number from the name, so a deck of slides 2 and 5 isn't
// renumbered.
TEST(ConvertPptxTest, DeckShapes) {
  struct Case {
    const char* What;
    std::vector<Member> Members;
    std::string Text;  // after ConvertToText
  } cases[] = {
      {"numeric order",
       {{slide(10), SlideXML({"ten"})}, {slide(2), SlideXML({"two"})}, {slide(1), SlideXML({"one"})}},
       "## 投影片 1\n\none\n\n## 投影片 2\n\ntwo\n\n## 投影片 10\n\nten"},
      {"numbers from member names",
       {{slide(2), SlideXML({"b"})}, {slide(5), SlideXML({"e"})}},
       "## 投影片 2\n\nb\n\n## 投影片 5\n\ne"},
      {"later member of the same number wins",
       {{"ppt/slides/slide01.xml", SlideXML({"first"})}, {slide(1), SlideXML({"second"})}},
       "## 投影片 1\n\nsecond"},
      {"notes only: marker right under the heading",
       {{slide(1), SlideXML({})}, {notes(1), SlideXML({"say this"})}},
       "## 投影片 1\n\n（備註）\nsay this"},
      {"empty slide left out, notes without slide ignored",
       {{slide(1), SlideXML({""})}, {slide(2), SlideXML({"x"})}, {notes(7), SlideXML({"orphan"})}},
       "## 投影片 2\n\nx"},
      {"run-level NFKC, full-width structure kept",
       {{slide(3), SlideXML({"ＡＢＣ１"})}, {notes(3), SlideXML({"ｎ"})}},
       "## 投影片 3\n\nABC1\n\n（備註）\nn"},
      {"broken slide keeps the text before the fault",
       {{slide(1), "<p:sld xmlns:a=\"a\"><a:p><a:t>before</a:t></a:p><a:p><a:t>cut off"}},
       "## 投影片 1\n\nbefore\ncut off"},
      {"unreadable notes ignored",
       {{slide(1), SlideXML({"s"})}, {notes(1), SlideXML({"n"}), ZIP_CM_BZIP2}},
       "## 投影片 1\n\ns"},
  };
  for (const auto& c : cases) {
    auto text = ConvertToText("deck.pptx", BuildZip(c.Members));
    // ASSERT ends the test here because reading *text needs a value; the EXPECT below lets the
    // remaining cases run.
    ASSERT_TRUE(text.has_value()) << c.What << ": " << text.error().Message();
    EXPECT_EQ(*text, c.Text) << c.What;
  }
}

TEST(ConvertPptxTest, Failures) {
  auto not_zip = ExtractPPTX("plain bytes");
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_TRUE(not_zip.error().Message().starts_with("pptx 解壓失敗（可能是檔案損壞）："));

  // Notes don't make a slide, so a deck holding just notes counts as having no text.
  auto notes_only = ExtractPPTX(BuildZip({{notes(1), SlideXML({"n"})}}));
  ASSERT_FALSE(notes_only.has_value());
  EXPECT_TRUE(notes_only.error().Is(ErrNoText()));

  auto blank = ExtractPPTX(BuildZip({{slide(1), SlideXML({" "})}}));
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().Is(ErrNoText()));

  // The same compression method that makes notes get ignored in DeckShapes fails the whole deck
  // when a slide uses it.
  auto unreadable = ExtractPPTX(BuildZip({{slide(1), SlideXML({"s"}), ZIP_CM_BZIP2}}));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Message().starts_with("讀 ppt/slides/slide1.xml 失敗："))
      << unreadable.error().Message();
}

TEST(ConvertPptxTest, MemberNames) {
  // Leading zeros are dropped, 007 giving 7, which is how slide01.xml and slide1.xml come to share
  // number 1.
  EXPECT_EQ(slideMemberNumber("ppt/slides/slide007.xml", "ppt/slides/slide"), 7);
  EXPECT_EQ(slideMemberNumber("ppt/slides/slide.xml", "ppt/slides/slide"), -1);
  EXPECT_EQ(slideMemberNumber("ppt/slides/slide1.xml.rels", "ppt/slides/slide"), -1);
  EXPECT_EQ(slideMemberNumber("ppt/slides/_rels/slide1.xml", "ppt/slides/slide"), -1);
  EXPECT_EQ(slideMemberNumber("ppt/slides/slide1a.xml", "ppt/slides/slide"), -1);
}

}  // namespace
}  // namespace collector
