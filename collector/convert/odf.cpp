/*
 * Turns OpenDocument content into Markdown-like text in one pass over XML events. The zipped
 * formats are read from content.xml and the flat ones as they stand; both drive one OdfHandler,
 * whose Result is taken once parsing has succeeded. The handler uses element depth to know where
 * the body, a skipped subtree, a sheet, a page or a note began, and sends text to whichever of its
 * four block writers w_ points at. The writers share one table budget. Pending text must be
 * flushed before w_ or the current block changes, so start and end events flush first.
 */
#include "collector/convert/odf.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/convert/blocks.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/pptx.hpp"
#include "collector/convert/table.hpp"
#include "collector/convert/xml.hpp"
#include "collector/convert/zip.hpp"

namespace collector {
namespace {

// Explicit spaces (text:s) kept per element; a crafted count is cut here.
constexpr uint64_t kMaxSpaces = 64;
constexpr size_t kMaxHeadingLevel = 6;
constexpr size_t kMaxListIndent = 4;

// Attributes come as a flat array of name, value, name, value, ended by a null name. Names are
// compared without their prefix, and the first match wins.
std::string_view attr(const char** attrs, std::string_view local) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (XmlLocalName(attrs[i]) == local) return attrs[i + 1];
  }
  return {};
}

// A count attribute: 1 when absent or unreadable, capped at UINT64_MAX.
uint64_t countAttr(const char** attrs, std::string_view local) {
  std::string_view v = attr(attrs, local);
  if (v.empty()) return 1;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 1;
    // Tested before multiplying: while n is at most (UINT64_MAX - 9) / 10, n * 10 + 9 still fits,
    // so the sum below cannot wrap.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n == 0 ? 1 : n;
}

// Elements whose content is not the document's text.
bool skipped(std::string_view local) {
  return local == "tracked-changes" || local == "annotation" || local == "annotation-end" ||
         local == "binary-data" || local == "title" || local == "desc" || local == "forms" ||
         local == "note-citation" || local == "ruby-text" || local == "variable-decls" ||
         local == "sequence-decls" || local == "user-field-decls" || local == "named-expressions" ||
         local == "database-ranges" || local == "calculation-settings" || local == "content-validations" ||
         local == "event-listeners" || local.ends_with("-source") || local.ends_with("-template");
}

enum class Body { None, Text, Spreadsheet, Presentation };

// Depths count open elements, the root being 1, and 0 in one of the other depth fields means not
// inside such an element. In a text document office:body is at 2, office:text at 3 and a top
// paragraph at 4, so content starts at body_depth_ + 2. The writers hold the address of budget_
// and w_ points into the object, so a copy would still refer to the original.
class OdfHandler : public XmlHandler {
 public:
  explicit OdfHandler(bool nfkc_runs) : nfkc_runs_(nfkc_runs) {}

  void StartElement(std::string_view qname, const char** attrs) override {
    // Text seen so far belongs before this element, so it goes out while w_ and the block are
    // still the old ones.
    Flush();
    // Counted inside skipped subtrees too, since EndElement finds the end of one by comparing
    // depths.
    ++depth_;
    if (skip_depth_ > 0) return;
    std::string_view local = XmlLocalName(qname);
    if (body_depth_ == 0) {
      if (local == "body") body_depth_ = depth_;
      return;
    }
    if (depth_ == body_depth_ + 1) {
      if (local == "text") body_ = Body::Text;
      if (local == "spreadsheet") {
        body_ = Body::Spreadsheet;
        main_.AlwaysPipeTables();
      }
      if (local == "presentation" || local == "drawing") body_ = Body::Presentation;
      return;
    }
    if (skipped(local)) {
      skip_depth_ = depth_;
      return;
    }
    if (local == "p") {
      w_->EndBlock(false);
    } else if (local == "h") {
      w_->EndBlock(true);
      // A missing level gives one "#", and a level of 9 gives six.
      uint64_t level = std::min<uint64_t>(countAttr(attrs, "outline-level"), kMaxHeadingLevel);
      w_->SetPrefix(std::string(static_cast<size_t>(level), '#') + " ");
    } else if (local == "s") {
      w_->Spaces(static_cast<size_t>(std::min(countAttr(attrs, "c"), kMaxSpaces)));
    } else if (local == "tab") {
      w_->Tab();
    } else if (local == "line-break") {
      w_->LineBreak();
    } else if (local == "list") {
      ++lists_;
    } else if (local == "list-item" || local == "list-header") {
      w_->EndBlock(false);
      // The outermost list has lists_ at 1 and no indent, a third-level item gets 4 spaces, and
      // from the fifth level on the indent stays at 8.
      std::string prefix(2 * std::min(lists_ > 0 ? lists_ - 1 : 0, kMaxListIndent), ' ');
      w_->SetPrefix(prefix + (local == "list-item" ? "- " : ""));
    } else if (local == "table") {
      // Only an outermost table is a sheet; a table nested in a cell leaves the sheet's name,
      // depth and number alone.
      if (body_ == Body::Spreadsheet && !w_->InTable() && sheet_depth_ == 0) {
        sheet_depth_ = depth_;
        ++sheets_;
        sheet_name_ = attr(attrs, "name");
        budget_before_sheet_ = budget_;
      }
      w_->BeginTable();
    } else if (local == "table-row") {
      // The count stands on the start tag but is needed when the row ends, so it waits on a stack;
      // a table inside a cell pushes its own counts on top.
      row_repeats_.push_back(countAttr(attrs, "number-rows-repeated"));
      w_->BeginRow();
    } else if (local == "table-cell" || local == "covered-table-cell") {
      cell_repeats_.push_back(countAttr(attrs, "number-columns-repeated"));
      w_->BeginCell();
    } else if (local == "note") {
      if (note_depth_ == 0) {
        note_depth_ = depth_;
        w_ = &notes_;
        w_->EndBlock(false);
      }
    } else if (local == "page" && body_ == Body::Presentation && page_depth_ == 0) {
      page_depth_ = depth_;
      ++pages_;
      w_ = &slide_;
    } else if (local == "notes" && page_depth_ > 0 && notes_depth_ == 0) {
      notes_depth_ = depth_;
      w_ = &slide_notes_;
    } else if (local == "frame" || local == "custom-shape") {
      w_->EndBlock(false);
    }
  }

  void EndElement(std::string_view qname) override {
    Flush();
    if (depth_ == 0) return;
    if (skip_depth_ > 0) {
      if (depth_ == skip_depth_) skip_depth_ = 0;
      --depth_;
      return;
    }
    std::string_view local = XmlLocalName(qname);
    if (depth_ == body_depth_) body_depth_ = 0;
    // Runs before the depth drops, so the comparisons in EndInBody see the depth at which the
    // element was opened. The body and its direct child are left out, as StartElement opened no
    // block for them.
    if (body_depth_ > 0 && depth_ > body_depth_ + 1) EndInBody(local);
    --depth_;
  }

  void Text(std::string_view text) override {
    if (skip_depth_ == 0 && body_depth_ > 0 && depth_ > body_depth_ + 1) pending_ += text;
  }
  void Boundary() override { Flush(); }

  std::string Result() {
    Flush();
    switch (body_) {
      case Body::Spreadsheet:
        return std::move(sheets_text_);
      case Body::Presentation:
        return std::move(slides_text_);
      default: {
        std::string text = main_.Take();
        std::string notes = notes_.Take();
        if (!TrimUnicodeSpace(notes).empty()) text += "\n\n（註）\n" + notes;
        return text;
      }
    }
  }

 private:
  void EndInBody(std::string_view local) {
    if (local == "p" || local == "frame" || local == "custom-shape") {
      w_->EndBlock(false);
    } else if (local == "h") {
      w_->EndBlock(true);
      w_->SetPrefix("");
    } else if (local == "list") {
      if (lists_ > 0) --lists_;
      w_->EndBlock(false);
    } else if (local == "list-item" || local == "list-header") {
      w_->EndBlock(false);
      w_->SetPrefix("");
    } else if (local == "table-cell" || local == "covered-table-cell") {
      uint64_t repeat = 1;
      if (!cell_repeats_.empty()) {
        repeat = cell_repeats_.back();
        cell_repeats_.pop_back();
      }
      w_->EndCell(repeat);
    } else if (local == "table-row") {
      uint64_t repeat = 1;
      if (!row_repeats_.empty()) {
        repeat = row_repeats_.back();
        row_repeats_.pop_back();
      }
      w_->EndRow(repeat);
    } else if (local == "table") {
      w_->EndTable();
      if (depth_ == sheet_depth_) EndSheet();
    } else if (local == "note" && depth_ == note_depth_) {
      note_depth_ = 0;
      w_->EndBlock(false);
      // Goes back to the writer the note interrupted: slide_notes_ inside a page's notes, slide_
      // elsewhere on a page, main_ outside pages.
      w_ = page_depth_ > 0 ? (notes_depth_ > 0 ? &slide_notes_ : &slide_) : &main_;
    } else if (local == "notes" && depth_ == notes_depth_) {
      notes_depth_ = 0;
      w_ = &slide_;
    } else if (local == "page" && depth_ == page_depth_) {
      page_depth_ = 0;
      EndPage();
      w_ = &main_;
    }
  }

  void EndSheet() {
    sheet_depth_ = 0;
    std::string table = main_.Take();
    if (TrimUnicodeSpace(table).empty() || sheets_skipped_) return;
    // Judged by the budget left when the sheet began: a sheet that ran out partway is still
    // written, while the first one with text that began at 0 is replaced by the notice, which
    // appears once.
    if (budget_before_sheet_ == 0) {
      sheets_text_ += "\n（活頁簿文字過多，其餘工作表略過）\n";
      sheets_skipped_ = true;
      return;
    }
    // sheets_ was raised at the start tag, so a blank sheet still uses up a number: an unnamed
    // third sheet is "sheet3" even when the second was left out.
    std::string title = sheet_name_.empty() ? base::Sprintf("sheet%d", sheets_) : sheet_name_;
    sheets_text_ += "\n## " + title + "\n\n";
    sheets_text_ += TrimUnicodeSpace(table);
    sheets_text_ += "\n";
  }

  // The slide reader's shape, page by page.
  void EndPage() {
    std::string body = slide_.Take();
    std::string notes = slide_notes_.Take();
    AppendSlide(slides_text_, pages_, body, notes);
  }

  // One run of character data goes out whole (a run may arrive in pieces).
  void Flush() {
    if (pending_.empty()) return;
    // Normalising piece by piece could part a letter from its mark: "e" and U+0301 compose to one
    // character only when seen together.
    if (nfkc_runs_) {
      w_->Text(NFKC(pending_));
    } else {
      w_->Text(pending_);
    }
    pending_.clear();
  }

  bool nfkc_runs_;
  size_t budget_ = kTableTextLimit;
  size_t budget_before_sheet_ = kTableTextLimit;
  BlockWriter main_{&budget_};
  BlockWriter notes_{&budget_};
  BlockWriter slide_{&budget_};
  BlockWriter slide_notes_{&budget_};
  BlockWriter* w_ = &main_;
  std::string pending_;
  Body body_ = Body::None;
  size_t depth_ = 0, body_depth_ = 0, skip_depth_ = 0;
  size_t note_depth_ = 0, page_depth_ = 0, notes_depth_ = 0, sheet_depth_ = 0;
  size_t lists_ = 0;
  std::vector<uint64_t> row_repeats_, cell_repeats_;
  int64_t sheets_ = 0, pages_ = 0;
  std::string sheet_name_;
  bool sheets_skipped_ = false;
  std::string sheets_text_, slides_text_;
};

// The manifest lists encryption data for every member a password protects.
bool encrypted(ZipArchive& archive) {
  // The first manifest entry decides. A missing or unreadable one counts as not encrypted, and
  // extraction goes on.
  for (int64_t i = 0; i < archive.Size(); ++i) {
    if (archive.Name(i) != "META-INF/manifest.xml") continue;
    auto data = ReadZipFile(archive, i);
    return data && data->find("encryption-data") != std::string::npos;
  }
  return false;
}

base::Result<std::string> extractZipped(std::string_view bytes, std::string_view kind, bool nfkc_runs) {
  auto archive = ZipArchive::Open(bytes);
  if (!archive) return base::Fail(base::Errorf("%s 解壓失敗（可能是檔案損壞）：%w", kind, archive.error()));
  // Asked before content.xml is read, so a protected file gets a message about its password
  // instead of a parse failure.
  if (encrypted(*archive)) return base::Fail(base::Errorf("%s 有密碼保護，無法讀取", kind));
  int64_t index = -1;
  for (int64_t i = 0; i < archive->Size(); ++i) {
    if (archive->Name(i) == "content.xml") {
      index = i;
      break;
    }
  }
  if (index < 0) return base::Fail(base::Errorf("%s 缺少 content.xml", kind));
  auto member = archive->OpenMember(index);
  if (!member) return base::Fail(base::Errorf("讀 content.xml 失敗：%w", member.error()));
  // Parsed as it is decompressed, never held whole.
  OdfHandler handler(nfkc_runs);
  XmlReader reader(handler);
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto n = member->Read(buffer.data(), buffer.size());
    if (!n) return base::Fail(base::Errorf("解析 content.xml 失敗：%w", n.error()));
    // The empty read is fed as well, flagged as the last, so the reader is told that the document
    // has ended before Result is called.
    auto status = reader.Feed(std::string_view(buffer.data(), *n), *n == 0);
    if (!status) return base::Fail(base::Errorf("解析 content.xml 失敗：%w", status.error()));
    if (*n == 0) break;
  }
  return handler.Result();
}

base::Result<std::string> extractFlat(std::string_view bytes, std::string_view kind, bool nfkc_runs) {
  OdfHandler handler(nfkc_runs);
  auto status = XmlReader::ParseAll(handler, bytes);
  if (!status) return base::Fail(base::Errorf("解析 %s 失敗：%w", kind, status.error()));
  return handler.Result();
}

}  // namespace

base::Result<std::string> ExtractODT(std::string_view bytes) {
  return extractZipped(bytes, "odt", false);
}
base::Result<std::string> ExtractODS(std::string_view bytes) {
  return extractZipped(bytes, "ods", false);
}
base::Result<std::string> ExtractODP(std::string_view bytes) {
  return extractZipped(bytes, "odp", true);
}
base::Result<std::string> ExtractFlatODT(std::string_view bytes) {
  return extractFlat(bytes, "fodt", false);
}
base::Result<std::string> ExtractFlatODS(std::string_view bytes) {
  return extractFlat(bytes, "fods", false);
}
base::Result<std::string> ExtractFlatODP(std::string_view bytes) {
  return extractFlat(bytes, "fodp", true);
}

}  // namespace collector
