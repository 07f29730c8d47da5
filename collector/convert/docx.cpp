#include "collector/convert/docx.hpp"

#include <algorithm>

#include "collector/base/strfmt.hpp"
#include "collector/convert/xml.hpp"
#include "collector/convert/zip.hpp"

namespace collector {
namespace {

constexpr std::string_view kMainPart = "word/document.xml";

class DocxHandler : public XmlHandler {
 public:
  void StartElement(std::string_view qname, const char**) override {
    std::string_view local = XmlLocalName(qname);
    if (deleted_ > 0 || IsDeletion(local)) {
      ++deleted_;
      return;
    }
    if (local == "p" || local == "br") {
      text_ += '\n';
    } else if (local == "tab") {
      text_ += '\t';
    }
  }
  void EndElement(std::string_view) override {
    if (deleted_ > 0) --deleted_;
  }
  void Text(std::string_view text) override {
    if (deleted_ == 0) text_ += text;
  }
  std::string& Text() { return text_; }
  void Reserve(size_t n) { text_.reserve(n); }

 private:
  // Text removed under tracked changes is no longer part of the document.
  static bool IsDeletion(std::string_view local) {
    return local == "del" || local == "delText" || local == "delInstrText";
  }
  std::string text_;
  int deleted_ = 0;  // depth inside a deletion
};

}  // namespace

struct DocxTextCollector::Impl {
  DocxHandler Handler;
  XmlReader Reader{Handler};
};

DocxTextCollector::DocxTextCollector() : impl_(new Impl) {}
DocxTextCollector::~DocxTextCollector() {
  delete impl_;
}

base::Status DocxTextCollector::Feed(std::string_view chunk, bool last) {
  auto status = impl_->Reader.Feed(chunk, last);
  if (!status) return base::Fail(base::Errorf("解析 document.xml 失敗：%w", status.error()));
  return base::Ok();
}

std::string& DocxTextCollector::Text() {
  return impl_->Handler.Text();
}

void DocxTextCollector::Reserve(uint64_t xml_size) {
  // The text never outgrows its XML (every byte of it comes from at least
  // one byte of the part), so room for the part's size is enough: the text
  // is never copied as it grows, and the room it leaves unused costs no
  // memory. A lying header costs a bounded guess.
  impl_->Handler.Reserve(static_cast<size_t>(std::min<uint64_t>(xml_size, uint64_t{64} << 20)));
}

base::Result<std::string> DocxXMLText(std::string_view xml) {
  DocxTextCollector collector;
  RETURN_IF_ERROR(collector.Feed(xml, true));
  return std::move(collector.Text());
}

base::Result<std::string> ExtractDocx(std::string_view bytes) {
  auto archive = ZipArchive::Open(bytes);
  if (!archive)
    return base::Fail(base::Errorf("docx 解壓失敗（可能是舊版 .doc 或檔案損壞）：%w", archive.error()));
  int64_t index = -1;
  for (int64_t i = 0; i < archive->Size(); ++i) {
    if (archive->Name(i) == kMainPart) {
      index = i;
      break;
    }
  }
  if (index < 0) return base::Fail(base::Errorf("docx 缺少 %s", kMainPart));
  auto member = archive->OpenMember(index);
  if (!member) return base::Fail(base::Errorf("讀 %s 失敗：%w", kMainPart, member.error()));

  // The main part is parsed as it is decompressed, never held whole.
  DocxTextCollector collector;
  collector.Reserve(member->DeclaredSize());
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto n = member->Read(buffer.data(), buffer.size());
    if (!n) return base::Fail(base::Errorf("解析 document.xml 失敗：%w", n.error()));
    RETURN_IF_ERROR(collector.Feed(std::string_view(buffer.data(), *n), *n == 0));
    if (*n == 0) break;
  }
  return std::move(collector.Text());
}

}  // namespace collector
