#include "collector/convert/pptx.hpp"

#include <map>

#include "collector/base/strfmt.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/xml.hpp"
#include "collector/convert/zip.hpp"

namespace collector {
namespace {

constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kNotesPrefix = "ppt/notesSlides/notesSlide";

class PptxHandler : public XmlHandler {
 public:
  void StartElement(std::string_view qname, const char**) override {
    Flush();
    std::string_view local = XmlLocalName(qname);
    if (local == "p" || local == "br") {
      text_ += '\n';
    } else if (local == "tab") {
      text_ += '\t';
    }
  }
  void EndElement(std::string_view) override { Flush(); }
  void Text(std::string_view text) override { pending_ += text; }
  void Boundary() override { Flush(); }

  // Each run of character data is normalised on its own.
  void Flush() {
    if (pending_.empty()) return;
    text_ += NFKC(pending_);
    pending_.clear();
  }
  std::string& Text() { return text_; }

 private:
  std::string text_;
  std::string pending_;
};

}  // namespace

int64_t slideMemberNumber(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".xml";
  if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kSuffix)) {
    return -1;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  int64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    if (number > (INT64_MAX - 9) / 10) return -1;  // beyond any real deck
    number = number * 10 + (c - '0');
  }
  return number;
}

std::string PptxXMLText(std::string_view xml) {
  PptxHandler handler;
  // A malformed part still gives the text before the fault.
  std::ignore = XmlReader::ParseAll(handler, xml);
  handler.Flush();
  std::string& text = handler.Text();
  size_t start = text.find_first_not_of('\n');
  return start == std::string::npos ? std::string() : text.substr(start);
}

void AppendSlide(std::string& out, int64_t number, std::string_view text, std::string_view notes) {
  std::string_view body = TrimUnicodeSpace(text);
  std::string_view remarks = TrimUnicodeSpace(notes);
  if (body.empty() && remarks.empty()) return;
  out += base::Sprintf("## 投影片 %d\n\n", number);
  if (!body.empty()) {
    out += body;
    out += '\n';
  }
  if (!remarks.empty()) {
    out += "\n（備註）\n";
    out += remarks;
    out += '\n';
  }
  out += '\n';
}

base::Result<std::string> ExtractPPTX(std::string_view bytes) {
  auto archive = ZipArchive::Open(bytes);
  if (!archive) return base::Fail(base::Errorf("pptx 解壓失敗（可能是檔案損壞）：%w", archive.error()));

  std::map<int64_t, std::string> slides, notes;
  for (int64_t i = 0; i < archive->Size(); ++i) {
    std::string_view name = archive->Name(i);
    if (int64_t n = slideMemberNumber(name, kSlidePrefix); n >= 0) {
      auto member = archive->OpenMember(i);
      if (!member) return base::Fail(base::Errorf("讀 %s 失敗：%w", name, member.error()));
      auto data = member->ReadAll();
      if (!data) return base::Fail(base::Errorf("讀 %s 失敗：%w", name, data.error()));
      slides[n] = std::move(*data);
    } else if (int64_t m = slideMemberNumber(name, kNotesPrefix); m >= 0) {
      auto member = archive->OpenMember(i);
      if (!member) continue;  // the slide simply has no notes
      auto data = member->ReadAll();
      if (data) notes[m] = std::move(*data);
    }
  }
  if (slides.empty()) return base::Fail(ErrNoText());

  std::string out;
  for (const auto& [number, slide] : slides) {
    std::string slide_text = PptxXMLText(slide);
    std::string notes_text;
    if (auto it = notes.find(number); it != notes.end()) notes_text = PptxXMLText(it->second);
    AppendSlide(out, number, slide_text, notes_text);
  }
  std::string_view whole = TrimUnicodeSpace(out);
  if (whole.empty()) return base::Fail(ErrNoText());
  return std::string(whole);
}

}  // namespace collector
