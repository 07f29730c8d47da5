/*
 * Turns CSV text and xlsx archives into Markdown pipe tables. Both routes fill a Table and hand it
 * to TableToMarkdown, which writes the rows until a byte budget runs out. For CSV, a pull reader
 * yields records from memory. For xlsx, small XML binders driven by start, text and end events
 * track their depth in the tree: shared strings, sheet names and relationships are gathered in one
 * pass over the archive, and the worksheets are parsed afterwards because their cells refer to the
 * shared strings by index. The sheets of a workbook draw on one budget.
 */
#include "collector/convert/table.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/encoding.hpp"
#include "collector/convert/xml.hpp"
#include "collector/convert/zip.hpp"

namespace collector {
namespace {

// One record more than the cap is read, so that ExtractCSV can tell an input of exactly 500
// records from a longer one.
constexpr size_t kCSVRecordLimit = kTableRowLimit + 1;

// ---- CSV ---------------------------------------------------------------
//
// A lenient dialect: "," between fields, LF or CR LF between records,
// quotes optional and taken literally where they cannot close a field,
// any number of fields per record, empty lines skipped.
class CSVReader {
 public:
  explicit CSVReader(std::string_view input) : input_(input) {}

  // The next record, or nullopt at the end of input. Reading from memory
  // cannot fail, so there is no error path.
  // Fields past kTableColumnLimit are read but not kept; dropped() tells.
  std::optional<std::vector<std::string>> Next() {
    // May point into scratch_, so its text has to be copied out before the next ReadLine.
    std::string_view line;
    for (;;) {
      if (!ReadLine(&line)) return std::nullopt;
      // ReadLine has already turned CR LF into LF, so these two tests cover both kinds of blank
      // line. Blank lines inside a quoted field do not come through here and are kept.
      if (line != "\n" && !line.empty()) break;
    }
    std::vector<std::string> record;
    for (;;) {
      // An empty line here means the input ended right after a comma: "a," gives the two fields
      // "a" and "". Testing for that first also keeps line[0] in range.
      if (line.empty() || line[0] != '"') {
        size_t comma = line.find(',');
        if (comma != std::string_view::npos) {
          Keep(record, line.substr(0, comma));
          line.remove_prefix(comma + 1);
          continue;
        }
        Keep(record, line.substr(0, line.size() - NewlineLength(line)));
        return record;
      }
      line.remove_prefix(1);
      std::string field;
      // Each turn takes the text up to the next quote and decides by what follows it. From "b
      // ""x""",c the doubled quotes give b "x" and the quote before the comma closes the field,
      // leaving c for the outer loop.
      for (;;) {
        size_t quote = line.find('"');
        if (quote != std::string_view::npos) {
          field += line.substr(0, quote);
          line.remove_prefix(quote + 1);
          if (!line.empty() && line[0] == '"') {
            field += '"';
            line.remove_prefix(1);
          } else if (!line.empty() && line[0] == ',') {
            line.remove_prefix(1);
            Keep(record, std::move(field));
            break;
          } else if (line.size() == NewlineLength(line)) {
            // Nothing but the line end is left, so this quote closed the last field of the record.
            Keep(record, std::move(field));
            return record;
          } else {
            field += '"';  // a bare quote stays in the field
          }
        } else if (!line.empty()) {
          // The field runs on to the next line and keeps its line break. The append has to come
          // before ReadLine, which may overwrite the buffer behind `line`. When ReadLine fails it
          // leaves `line` alone, so it is emptied here; otherwise the same text would be appended
          // forever.
          field += line;
          if (!ReadLine(&line)) line = {};
        } else {
          Keep(record, std::move(field));  // input ends inside quotes
          return record;
        }
      }
    }
  }

  bool Dropped() const { return dropped_; }

 private:
  // Both overloads go on accepting fields once the record is full, so the parser still finds the
  // end of the record and the next one starts in the right place.
  void Keep(std::vector<std::string>& record, std::string_view field) {
    if (record.size() < kTableColumnLimit) {
      record.emplace_back(field);
    } else {
      dropped_ = true;
    }
  }
  void Keep(std::vector<std::string>& record, std::string&& field) {
    if (record.size() < kTableColumnLimit) {
      record.push_back(std::move(field));
    } else {
      dropped_ = true;
    }
  }

  // One byte is enough because ReadLine folds CR LF into LF. The last line of the input may have
  // no LF, which gives 0.
  static size_t NewlineLength(std::string_view line) { return !line.empty() && line.back() == '\n' ? 1 : 0; }

  // One line with its LF; CR LF at the end reads as LF, and a CR just
  // before the end of input is dropped.
  bool ReadLine(std::string_view* line) {
    // The result is a view into the input, or into scratch_ when a CR had to be taken out: "a\r\n"
    // is rebuilt there as "a\n". Such a view lasts until the next CR LF line is read.
    if (pos_ >= input_.size()) return false;
    size_t lf = input_.find('\n', pos_);
    size_t end = lf == std::string_view::npos ? input_.size() : lf + 1;
    std::string_view raw = input_.substr(pos_, end - pos_);
    pos_ = end;
    if (lf == std::string_view::npos) {
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      *line = raw;
      return true;
    }
    if (raw.size() >= 2 && raw[raw.size() - 2] == '\r') {
      // Drop the CR: the LF that follows ends the line alike.
      scratch_.assign(raw.substr(0, raw.size() - 2));
      scratch_ += '\n';
      *line = scratch_;
      return true;
    }
    *line = raw;
    return true;
  }

  // Not owned: the text must outlive the reader, as the decoded string in ExtractCSV does.
  std::string_view input_;
  size_t pos_ = 0;
  std::string scratch_;
  bool dropped_ = false;
};

// ---- spreadsheet records ---------------------------------------------

// Binds the parts of a workbook by local element names, with the depth at
// which each element is expected, as a record binder would.
class BinderBase : public XmlHandler {
 public:
  bool SawRoot() const { return saw_root_; }

 protected:
  // Derived binders call this first in StartElement and Leave last in EndElement, so in both
  // handlers depth_ is the depth of the element at hand, with the root at 1.
  void Enter() {
    saw_root_ = true;
    ++depth_;
  }
  void Leave() {
    // Collecting stops when the element that asked for it closes. This has to be tested before
    // depth_ drops, or the depths would no longer match.
    if (text_ != nullptr && depth_ == text_depth_) text_ = nullptr;
    --depth_;
  }
  // Collects the element's own character data into `target`.
  void CollectInto(std::string* target) {
    // Clearing means a repeated element replaces the earlier text. The target must stay where it
    // is until the element closes; the binders grow their vectors only between such elements, so
    // the pointer holds.
    target->clear();
    text_ = target;
    text_depth_ = depth_;
  }
  void Text(std::string_view text) override {
    // Text inside child elements lies deeper and is passed over, while text on either side of a
    // child is joined.
    if (text_ != nullptr && depth_ == text_depth_) *text_ += text;
  }
  // `attrs` alternates names and values and ends with a null. The first match on the local name
  // wins, whatever its prefix, and a missing attribute looks the same as an empty one.
  static std::string_view Attr(const char** attrs, std::string_view local) {
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      if (XmlLocalName(attrs[i]) == local) return attrs[i + 1];
    }
    return {};
  }

  int depth_ = 0;

 private:
  bool saw_root_ = false;
  std::string* text_ = nullptr;
  int text_depth_ = 0;
};

// Items of the shared-string table, and inline strings alike.
class SharedStringsBinder : public BinderBase {
 public:
  void StartElement(std::string_view qname, const char**) override {
    Enter();
    std::string_view local = XmlLocalName(qname);
    if (depth_ == 2) {
      in_item_ = local == "si";
      // An item is added even if no text follows, because cells refer to items by position and a
      // gap would shift the later ones.
      if (in_item_) Items.emplace_back();
    } else if (depth_ == 3 && in_item_ && local == "t") {
      CollectInto(&Items.back().T);
    } else if (depth_ == 3 && in_item_ && local == "r") {
      // Text at depth 4 counts only under an "r" element, so the "t" of other children, such as
      // phonetic hints, stays out.
      in_run_ = true;
    } else if (depth_ == 4 && in_run_ && local == "t") {
      Items.back().R.emplace_back();
      CollectInto(&Items.back().R.back());
    }
  }
  void EndElement(std::string_view) override {
    if (depth_ == 3) in_run_ = false;
    if (depth_ == 2) in_item_ = false;
    Leave();
  }
  std::vector<XlsxInline> Items;

 private:
  bool in_item_ = false;
  bool in_run_ = false;
};

// Id is the relationship id that leads, through the Rels pairs, to the sheet's member in the
// archive.
struct WorkbookSheet {
  std::string Name;
  std::string Id;
};

constexpr std::string_view kRelationshipsNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

class WorkbookBinder : public BinderBase {
 public:
  void StartElement(std::string_view qname, const char** attrs) override {
    Enter();
    // Namespace declarations, so r:id is found by its namespace.
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      std::string_view n = attrs[i];
      // Declarations are recorded before the element's other attributes are looked at, since an
      // element may use a prefix it declares itself. The depth tells EndElement when to drop them.
      if (n.starts_with("xmlns:")) scopes_.push_back({std::string(n.substr(6)), attrs[i + 1], depth_});
    }
    std::string_view local = XmlLocalName(qname);
    if (depth_ == 2) in_sheets_ = local == "sheets";
    if (depth_ == 3 && in_sheets_ && local == "sheet") {
      WorkbookSheet sheet;
      sheet.Name = Attr(attrs, "name");
      for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        std::string_view n = attrs[i];
        size_t colon = n.find(':');
        // Only a prefixed "id" will do; a plain "id" and "sheetId" are passed over. With xmlns:r
        // bound to kRelationshipsNS, r:id="rId1" sets Id to "rId1".
        if (colon == std::string_view::npos || colon < 1 || n.substr(colon + 1) != "id") continue;
        if (Resolve(n.substr(0, colon)) == kRelationshipsNS) sheet.Id = attrs[i + 1];
      }
      Sheets.push_back(std::move(sheet));
    }
  }
  void EndElement(std::string_view) override {
    while (!scopes_.empty() && scopes_.back().Depth == depth_) scopes_.pop_back();
    if (depth_ == 2) in_sheets_ = false;
    Leave();
  }
  std::vector<WorkbookSheet> Sheets;

 private:
  struct Scope {
    std::string Prefix;
    std::string Uri;
    int Depth;
  };
  // Searches from the innermost declaration outwards, so a prefix bound again deeper in the tree
  // hides the outer binding. An undeclared prefix comes back as it is and does not equal the
  // namespace.
  std::string_view Resolve(std::string_view prefix) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->Prefix == prefix) return it->Uri;
    }
    return prefix;
  }
  std::vector<Scope> scopes_;
  bool in_sheets_ = false;
};

// Targets are kept as written; ExtractXLSX turns them into member paths.
class RelsBinder : public BinderBase {
 public:
  void StartElement(std::string_view qname, const char** attrs) override {
    Enter();
    if (depth_ == 2 && XmlLocalName(qname) == "Relationship") {
      Rels.emplace_back(std::string(Attr(attrs, "Id")), std::string(Attr(attrs, "Target")));
    }
  }
  void EndElement(std::string_view) override { Leave(); }
  std::vector<std::pair<std::string, std::string>> Rels;
};

// The column a cell reference names ("C7" → 2), or -1.
int64_t referenceColumn(std::string_view ref) {
  int64_t column = 0;
  size_t letters = 0;
  while (letters < ref.size() && ref[letters] >= 'A' && ref[letters] <= 'Z') {
    // Letters are digits from 1 to 26, with no zero: "AA" is 1 * 26 + 1 = 27, which the final
    // subtraction makes column 26.
    column = column * 26 + (ref[letters] - 'A' + 1);
    ++letters;
  }
  // Rejects a reference with no leading capital letter, with more than three, or with no row
  // number after them.
  if (letters == 0 || letters > 3 || letters == ref.size()) return -1;
  for (size_t i = letters; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return -1;
  }
  return column - 1;
}

// Keeps the first rows of a worksheet and counts the rest; the whole part
// is still parsed, so a malformed sheet is noticed and left out.
class SheetBinder : public BinderBase {
 public:
  explicit SheetBinder(const std::vector<std::string>& shared) : shared_(shared) {}

  void StartElement(std::string_view qname, const char** attrs) override {
    Enter();
    if (depth_ < 2 || depth_ > 7) return;
    std::string_view local = XmlLocalName(qname);
    switch (depth_) {
      case 2:
        in_data_ = local == "sheetData";
        break;
      case 3:
        in_row_ = in_data_ && local == "row";
        if (in_row_) {
          // Counts dropped rows too, which is what Truncated() relies on. The row's own number is
          // not read, so rows absent from the part leave no blank line in the table.
          ++row_count_;
          keep_ = Rows.size() < kTableRowLimit;
          if (keep_) Rows.emplace_back();
        }
        break;
      case 4:
        // Depends on keep_, so cells of rows past the cap are parsed but not stored, and PlaceCell
        // can rely on Rows.back() being the current row.
        in_cell_ = in_row_ && keep_ && local == "c";
        if (in_cell_) {
          type_ = Attr(attrs, "t");
          column_ = referenceColumn(Attr(attrs, "r"));
          // A cell may have no value or inline string at all, and CollectInto clears only what it
          // is asked to fill; without this reset such a cell would repeat the text of the one
          // before.
          value_.clear();
          inline_.T.clear();
          inline_.R.clear();
        }
        break;
      case 5:
        in_inline_ = in_cell_ && local == "is";
        // A formula's own text is not collected, so the cell shows its stored result.
        if (in_cell_ && local == "v") CollectInto(&value_);
        break;
      case 6:
        in_run_ = in_inline_ && local == "r";
        if (in_inline_ && local == "t") CollectInto(&inline_.T);
        break;
      case 7:
        if (in_run_ && local == "t") {
          inline_.R.emplace_back();
          CollectInto(&inline_.R.back());
        }
        break;
    }
  }

  void EndElement(std::string_view) override {
    switch (depth_) {
      case 2:
        in_data_ = false;
        break;
      case 3:
        in_row_ = false;
        break;
      case 4:
        // The cell can be placed only at its end: the type and reference come with the start tag,
        // but the text arrives after it.
        if (in_cell_) PlaceCell();
        in_cell_ = false;
        break;
      case 5:
        in_inline_ = false;
        break;
      case 6:
        in_run_ = false;
        break;
    }
    Leave();
  }

  bool Truncated() const { return row_count_ > kTableRowLimit; }
  bool TooWide() const { return too_wide_; }
  TableRows Rows;

 private:
  // A cell goes to the column its reference names; one without a usable
  // reference, or out of order, follows the cells before it.
  // Cells past kTableColumnLimit are dropped (and noted), so a reference
  // far to the right cannot pad the row to its width.
  void PlaceCell() {
    std::vector<std::string>& row = Rows.back();
    if ((column_ >= 0 && static_cast<size_t>(column_) >= kTableColumnLimit) ||
        row.size() >= kTableColumnLimit) {
      too_wide_ = true;
      return;
    }
    std::string text = XlsxCellText(type_, value_, inline_, shared_);
    // Fills the gap with empty cells. With one cell in the row, "D5" (column 3) widens it to three
    // and then lands at index 3; a later "A5" is not moved back but goes to index 4.
    if (column_ >= 0 && static_cast<size_t>(column_) > row.size()) row.resize(static_cast<size_t>(column_));
    row.push_back(std::move(text));
  }

  // A reference, so the strings must outlive the binder.
  const std::vector<std::string>& shared_;
  size_t row_count_ = 0;
  bool too_wide_ = false;
  bool in_data_ = false, in_row_ = false, keep_ = false, in_cell_ = false, in_inline_ = false,
       in_run_ = false;
  std::string type_;
  int64_t column_ = -1;
  std::string value_;
  XlsxInline inline_;
};

// Parses a whole part into a binder, and also fails when no element was seen. After a failure the
// binder may be partly filled, so callers discard it. `error` may be null when the reason does not
// matter.
template <class Binder>
bool bind(Binder& binder, std::string_view xml, base::Error* error = nullptr) {
  auto status = XmlReader::ParseAll(binder, xml, true);
  if (!status) {
    if (error != nullptr) *error = status.error();
    return false;
  }
  if (!binder.SawRoot()) {
    if (error != nullptr) *error = base::Error::New("EOF", base::ErrorKind::Parse);
    return false;
  }
  return true;
}

std::string joined(const XlsxInline& text) {
  std::string out = text.T;
  for (const std::string& run : text.R) out += run;
  return out;
}

}  // namespace

// Escaping comes before counting, so the added backslashes count towards the limit. Line breaks at
// either end become spaces and are then trimmed away. The cut marker is added on top of the limit.
std::string ClampCell(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  for (char c : cell) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  std::string_view trimmed = TrimUnicodeSpace(out);
  if (base::RuneCount(trimmed) > kCellRuneLimit) {
    return base::ToValidUTF8(base::TruncateRunes(trimmed, kCellRuneLimit)) + "…（截斷）";
  }
  return std::string(trimmed);
}

// Rows {a, b} and {c} become "| a | b |", "| --- | --- |" and "| c |  |". The budget is tested
// before a row is written, so the last row and the note may run past it. It is left unchanged when
// there are no rows.
std::string TableToMarkdown(const Table& table, size_t& text_budget) {
  const TableRows& rows = table.Rows;
  if (rows.empty()) return "";
  size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::string out;
  size_t written_rows = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Past the budget, stop at a row boundary (the first row always stays,
    // so a table never vanishes without its note).
    if (i > 0 && out.size() >= text_budget) break;
    out += '|';
    for (size_t c = 0; c < columns; ++c) {
      out += ' ';
      if (c < rows[i].size()) out += ClampCell(rows[i][c]);
      out += " |";
    }
    out += '\n';
    if (i == 0 && rows.size() >= 2) {
      out += '|';
      for (size_t c = 0; c < columns; ++c) out += " --- |";
      out += '\n';
    }
    ++written_rows;
  }
  // A cut made here hides the row-limit note, since the smaller count is the true one for the
  // reader.
  if (written_rows < rows.size()) {
    out += base::Sprintf("\n（表格文字過多，只取前 %d 列）\n", written_rows);
  } else if (table.Truncated) {
    out += base::Sprintf("\n（表格過大，只取前 %d 列）\n", kTableRowLimit);
  }
  if (table.TooWide) out += base::Sprintf("\n（表格過寬，只取前 %d 欄）\n", kTableColumnLimit);
  // Taking the smaller value keeps the unsigned budget from wrapping below zero; a budget of 0
  // tells ExtractXLSX to stop.
  text_budget -= std::min(text_budget, out.size());
  return out;
}

// Each call has a full budget of its own, not shared with other tables.
std::string RowsToMarkdown(const TableRows& rows, bool truncated) {
  size_t budget = kTableTextLimit;
  return TableToMarkdown(Table{.Rows = rows, .Truncated = truncated, .TooWide = false}, budget);
}

std::string XlsxCellText(std::string_view type, std::string_view value, const XlsxInline& inline_text,
                         const std::vector<std::string>& shared_strings) {
  std::string text = joined(inline_text);
  // Inline text wins whatever the type says.
  if (!text.empty()) return text;
  if (type == "s") {
    int64_t index = -1;
    // The whole value has to be a non-negative number within the table; "3x", "-1" or an index
    // past the end gives an empty cell, not an error.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
    if (ec != std::errc() || end != value.data() + value.size() || index < 0 ||
        static_cast<uint64_t>(index) >= shared_strings.size()) {
      return "";
    }
    return shared_strings[static_cast<size_t>(index)];
  }
  // Number formats are not applied, so a date appears as its serial number and a true boolean as
  // 1.
  return std::string(value);
}

base::Result<std::string> ExtractCSV(std::string_view bytes) {
  std::optional<std::string> decoded = DecodeLegacyText(bytes);
  std::string_view text = decoded ? std::string_view(*decoded) : bytes;
  // A byte order mark left in place would stick to the first cell and keep an opening quote there
  // from being recognised.
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  CSVReader reader(text);
  Table table;
  while (table.Rows.size() < kCSVRecordLimit) {
    auto record = reader.Next();
    if (!record) break;
    table.Rows.push_back(std::move(*record));
  }
  table.Truncated = table.Rows.size() > kTableRowLimit;
  table.TooWide = reader.Dropped();
  size_t budget = kTableTextLimit;
  return TableToMarkdown(table, budget);
}

base::Result<std::string> ExtractXLSX(std::string_view bytes) {
  auto archive = ZipArchive::Open(bytes);
  if (!archive)
    return base::Fail(base::Errorf("xlsx 解壓失敗（可能是舊版 .xls 或檔案損壞）：%w", archive.error()));

  SharedStringsBinder sst;
  WorkbookBinder workbook;
  RelsBinder rels;
  // Member name → index, in byte order. Each sheet is read only when its
  // turn comes, so one sheet's bytes are in memory at a time.
  std::map<std::string, int64_t> sheets;
  // Members may come in any order, so worksheets are only noted here. A failure in the shared
  // strings fails the document, because cells would lose their text; a failure in the workbook or
  // relationships part costs only the sheet names.
  for (int64_t i = 0; i < archive->Size(); ++i) {
    std::string_view name = archive->Name(i);
    if (name == "xl/sharedStrings.xml") {
      ASSIGN_OR_RETURN(std::string data, ReadZipFile(*archive, i));
      sst = SharedStringsBinder();
      base::Error error = base::Error::New("");
      if (!bind(sst, data, &error)) return base::Fail(base::Errorf("讀 sharedStrings 失敗：%w", error));
    } else if (name == "xl/workbook.xml") {
      auto data = ReadZipFile(*archive, i);
      workbook = WorkbookBinder();
      // Resetting throws away what a broken part had filled in before the error.
      if (!data || !bind(workbook, *data)) workbook = WorkbookBinder();
    } else if (name == "xl/_rels/workbook.xml.rels") {
      auto data = ReadZipFile(*archive, i);
      rels = RelsBinder();
      if (!data || !bind(rels, *data)) rels = RelsBinder();
    } else if (name.starts_with("xl/worksheets/sheet") && name.ends_with(".xml")) {
      sheets[std::string(name)] = i;
    }
  }

  std::map<std::string, std::string, std::less<>> paths;  // relationship id → member path
  // Targets are brought to the form of archive member names: "/xl/worksheets/sheet1.xml" loses its
  // slash, "worksheets/sheet1.xml" gains "xl/", and one that already starts with "xl/" stays.
  for (const auto& [id, target] : rels.Rels) {
    std::string_view t = target;
    if (t.starts_with("/")) {
      paths[id] = std::string(t.substr(1));
    } else if (!t.starts_with("xl/")) {
      paths[id] = "xl/" + target;
    } else {
      paths[id] = target;
    }
  }
  std::map<std::string, std::string, std::less<>> titles;  // member path → sheet name
  for (const WorkbookSheet& sheet : workbook.Sheets) {
    auto it = paths.find(sheet.Id);
    if (it != paths.end() && !sheet.Name.empty()) titles[it->second] = sheet.Name;
  }
  if (sheets.empty()) return base::Fail(base::Error::New("xlsx 找不到任何工作表"));

  std::vector<std::string> shared;
  shared.reserve(sst.Items.size());
  // Positions match sst.Items, empty strings included, so the indexes in the cells stay valid.
  for (const XlsxInline& item : sst.Items) shared.push_back(item.T.empty() ? joined(item) : item.T);

  std::string out;
  size_t budget = kTableTextLimit;
  // Byte order of the paths, not the workbook's tab order: sheet10.xml comes before sheet2.xml.
  for (const auto& [path, index] : sheets) {
    if (budget == 0) {
      out += "\n（活頁簿文字過多，其餘工作表略過）\n";
      break;
    }
    // A sheet that cannot be read from the archive fails the document, while one that is read but
    // does not parse is skipped below.
    ASSIGN_OR_RETURN(std::string data, ReadZipFile(*archive, index));
    SheetBinder sheet(shared);
    if (!bind(sheet, data)) continue;
    if (sheet.Rows.empty()) continue;
    std::string title;
    if (auto it = titles.find(path); it != titles.end()) {
      title = it->second;
    } else {
      std::string_view p = path;
      // 14 is the length of "xl/worksheets/", so a sheet without a known name, such as
      // "xl/worksheets/sheet3.xml", is titled "sheet3".
      if (p.starts_with("xl/worksheets/")) p.remove_prefix(14);
      if (p.ends_with(".xml")) p.remove_suffix(4);
      title = p;
    }
    out += "\n## ";
    out += title;
    out += "\n\n";
    out += TableToMarkdown(
        Table{.Rows = std::move(sheet.Rows), .Truncated = sheet.Truncated(), .TooWide = sheet.TooWide()},
        budget);
    out += '\n';
  }
  return out;
}

}  // namespace collector
