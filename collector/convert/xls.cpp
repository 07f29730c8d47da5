// Excel 97–2003 workbooks (BIFF8, the "Workbook" stream) and Excel 5/95
// ones (BIFF5, the "Book" stream): a sequence of records, the workbook's
// globals first (sheet list, shared strings, code page), then one
// substream per sheet holding its cells. Each sheet becomes a pipe table
// under its name, with the caps of the other table readers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/cfb.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/ole.hpp"
#include "collector/convert/table.hpp"

namespace collector {
namespace {

enum : uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kRString = 0x00D6,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kBof = 0x0809,
};

// Text kept per cell: enough for the cell cap to show its cut marker.
constexpr size_t kKeptCellRunes = kCellRuneLimit + 1;
// Cell text held for one sheet; the table writer stops at half of it.
constexpr size_t kSheetTextLimit = 2 * kTableTextLimit;

struct Record {
  uint16_t Type;
  std::string_view Data;
  size_t Offset;  // of the record's header in the stream
};

class Records {
 public:
  explicit Records(std::string_view stream, size_t at = 0) : stream_(stream), at_(at) {}
  bool Next(Record* r) {
    if (at_ + 4 > stream_.size()) return false;
    r->Offset = at_;
    r->Type = OleLe16(stream_, at_);
    size_t length = OleLe16(stream_, at_ + 2);
    at_ += 4;
    length = std::min(length, stream_.size() - at_);
    r->Data = stream_.substr(at_, length);
    at_ += length;
    return true;
  }
  // The data of the CONTINUE records right after the current one.
  std::vector<std::string_view> Continues() {
    std::vector<std::string_view> parts;
    Record r;
    for (;;) {
      size_t before = at_;
      if (!Next(&r)) break;
      if (r.Type != kContinue) {
        at_ = before;
        break;
      }
      parts.push_back(r.Data);
    }
    return parts;
  }
  size_t Position() const { return at_; }

 private:
  std::string_view stream_;
  size_t at_;
};

// Reads across a record and its CONTINUE records. Character data split by
// a record boundary starts again with a flags byte that may change the
// character width.
class ContinuedReader {
 public:
  ContinuedReader(std::string_view first, std::vector<std::string_view> rest) : parts_(std::move(rest)) {
    parts_.insert(parts_.begin(), first);
  }
  bool AtEnd() {
    Settle();
    return part_ >= parts_.size();
  }
  bool Byte(uint8_t* out) {
    Settle();
    if (part_ >= parts_.size()) return false;
    *out = static_cast<uint8_t>(parts_[part_][at_++]);
    return true;
  }
  bool U16(uint16_t* out) {
    uint8_t a, b;
    if (!Byte(&a) || !Byte(&b)) return false;
    *out = static_cast<uint16_t>(a | b << 8);
    return true;
  }
  bool U32(uint32_t* out) {
    uint16_t a, b;
    if (!U16(&a) || !U16(&b)) return false;
    *out = static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 16;
    return true;
  }
  bool Skip(uint64_t n) {
    while (n > 0) {
      Settle();
      if (part_ >= parts_.size()) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, parts_[part_].size() - at_));
      at_ += take;
      n -= take;
    }
    return true;
  }
  // `count` characters, 8-bit or UTF-16 as `high` says, into `out` up to
  // kKeptCellRunes of them (the rest is read past).
  bool Chars(size_t count, bool high, std::string& out) {
    size_t kept = 0;
    while (count > 0) {
      if (part_ >= parts_.size()) return false;
      if (at_ >= Current().size()) {
        // A new record in the middle of the characters: its flags come first.
        ++part_;
        at_ = 0;
        if (part_ >= parts_.size() || parts_[part_].empty()) return false;
        high = (static_cast<uint8_t>(parts_[part_][at_++]) & 0x01) != 0;
        continue;
      }
      size_t width = high ? 2 : 1;
      size_t available = (Current().size() - at_) / width;
      if (available == 0) {  // half a character before the boundary: skip it
        at_ = Current().size();
        continue;
      }
      size_t take = std::min(count, available);
      std::string_view bytes = Current().substr(at_, take * width);
      if (kept < kKeptCellRunes) {
        size_t keep = std::min(take, kKeptCellRunes - kept);
        if (high) {
          AppendUTF16LE(out, bytes.substr(0, keep * 2));
        } else {
          for (char c : bytes.substr(0, keep)) base::AppendRune(out, static_cast<uint8_t>(c));
        }
        kept += keep;
      }
      at_ += take * width;
      count -= take;
    }
    return true;
  }

 private:
  std::string_view Current() const { return parts_[part_]; }
  void Settle() {
    while (part_ < parts_.size() && at_ >= parts_[part_].size()) {
      ++part_;
      at_ = 0;
    }
  }
  std::vector<std::string_view> parts_;
  size_t part_ = 0;
  size_t at_ = 0;
};

// A BIFF8 string with a 16-bit (or 8-bit) length: flags, optional runs and
// phonetic data, which are read past.
bool readUnicodeString(ContinuedReader& in, bool long_length, std::string& out) {
  uint16_t count;
  if (long_length) {
    if (!in.U16(&count)) return false;
  } else {
    uint8_t c;
    if (!in.Byte(&c)) return false;
    count = c;
  }
  uint8_t flags;
  if (!in.Byte(&flags)) return false;
  uint16_t runs = 0;
  uint32_t ext = 0;
  if ((flags & 0x08) && !in.U16(&runs)) return false;
  if ((flags & 0x04) && !in.U32(&ext)) return false;
  if (!in.Chars(count, (flags & 0x01) != 0, out)) return false;
  return in.Skip(uint64_t{runs} * 4 + ext);
}

std::string numberText(double value) {
  if (std::isnan(value) || std::isinf(value)) return "";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "";
  return std::string(buffer, end);
}

double rkValue(uint32_t rk) {
  double value;
  if (rk & 0x02) {
    value = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    uint64_t bits = uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 0x01) ? value / 100 : value;
}

double doubleAt(std::string_view data, size_t at) {
  uint64_t bits = uint64_t{OleLe32(data, at)} | uint64_t{OleLe32(data, at + 4)} << 32;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string errorText(uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    default:
      return "#ERR";
  }
}

// The cells of one sheet, by row and column, within the table caps.
class SheetCells {
 public:
  void Put(uint32_t row, uint32_t column, std::string text) {
    if (text.empty()) return;
    if (column >= kTableColumnLimit) {
      too_wide_ = true;
      return;
    }
    if (held_ >= kSheetTextLimit) {
      truncated_ = true;
      return;
    }
    auto it = rows_.find(row);
    if (it == rows_.end()) {
      if (rows_.size() >= kTableRowLimit) {
        // Keep the first rows: drop the last one if this comes before it.
        truncated_ = true;
        if (row > rows_.rbegin()->first) return;
        auto last = std::prev(rows_.end());
        for (const auto& [c, t] : last->second) held_ -= t.size();
        rows_.erase(last);
      }
      it = rows_.emplace(row, std::map<uint32_t, std::string>()).first;
    }
    held_ += text.size();
    std::string& cell = it->second[column];
    held_ -= cell.size();
    cell = std::move(text);
  }

  Table ToTable() const {
    Table table;
    table.Truncated = truncated_;
    table.TooWide = too_wide_;
    for (const auto& [r, cells] : rows_) {
      std::vector<std::string> row;
      for (const auto& [c, text] : cells) {
        row.resize(c);
        row.push_back(text);
      }
      table.Rows.push_back(std::move(row));
    }
    return table;
  }
  bool Empty() const { return rows_.empty(); }

 private:
  std::map<uint32_t, std::map<uint32_t, std::string>> rows_;
  size_t held_ = 0;
  bool truncated_ = false, too_wide_ = false;
};

struct Sheet {
  std::string Name;
  uint32_t Offset;
};

class Workbook {
 public:
  Workbook(std::string_view stream, bool biff5) : stream_(stream), biff5_(biff5) {}

  base::Status ReadGlobals() {
    Records records(stream_);
    Record r;
    bool first = true;
    while (records.Next(&r)) {
      if (first && r.Type != kBof) return base::Fail(XlsError("活頁簿串流開頭不是 BOF 記錄"));
      first = false;
      switch (r.Type) {
        case kEof:
          return base::Ok();
        case kFilePass:
          return base::Fail(base::Error::New("xls 有密碼保護，無法讀取"));
        case kCodePage:
          code_page_ = OleLe16(r.Data, 0);
          break;
        case kBoundSheet:
          if (r.Data.size() >= 7 && static_cast<uint8_t>(r.Data[5]) == 0) {  // worksheets only
            Sheet sheet{ShortName(r.Data.substr(6)), OleLe32(r.Data, 0)};
            sheets_.push_back(std::move(sheet));
          }
          break;
        case kSst:
          ReadSst(r.Data.size() >= 8 ? r.Data.substr(8) : std::string_view(), records.Continues(),
                  OleLe32(r.Data, 4));
          break;
        default:
          break;
      }
    }
    return base::Ok();
  }

  std::string Text() {
    std::vector<size_t> starts;
    for (const Sheet& s : sheets_) starts.push_back(s.Offset);
    std::sort(starts.begin(), starts.end());
    std::string out;
    size_t budget = kTableTextLimit;
    for (const Sheet& sheet : sheets_) {
      if (budget == 0) {
        out += "\n（活頁簿文字過多，其餘工作表略過）\n";
        break;
      }
      // A sheet's records end at its EOF or where the next sheet begins,
      // so sheets claiming one offset are read once.
      auto next = std::upper_bound(starts.begin(), starts.end(), size_t{sheet.Offset});
      size_t end = next == starts.end() ? stream_.size() : *next;
      if (!done_.insert(sheet.Offset).second) continue;
      SheetCells cells = ReadSheet(sheet.Offset, end);
      if (cells.Empty()) continue;
      out += "\n## ";
      out += sheet.Name;
      out += "\n\n";
      out += TableToMarkdown(cells.ToTable(), budget);
      out += '\n';
    }
    return out;
  }

 private:
  static base::Error XlsError(std::string_view what) {
    return base::Error::New(base::Sprintf("xls %s", what), base::ErrorKind::Parse);
  }

  std::string Bytes8(std::string_view bytes) const {
    std::string out;
    AppendCodePage(out, bytes, code_page_ == 1200 ? 1252 : code_page_);
    return out;
  }

  std::string ShortName(std::string_view data) const {
    std::string name;
    if (biff5_) {
      size_t n = data.empty() ? 0 : static_cast<uint8_t>(data[0]);
      return Bytes8(data.substr(std::min<size_t>(1, data.size()), n));
    }
    ContinuedReader in(data, {});
    if (!readUnicodeString(in, false, name)) name.clear();
    return name;
  }

  // A cell's string: 16-bit length, then flags and characters (BIFF8) or
  // bytes in the workbook's code page (BIFF5).
  std::string CellString(std::string_view data, std::vector<std::string_view> continues = {}) const {
    if (biff5_) {
      size_t n = OleLe16(data, 0);
      std::string_view bytes = data.substr(std::min<size_t>(2, data.size()));
      return Bytes8(bytes.substr(0, std::min(n, 4 * kKeptCellRunes)));
    }
    std::string text;
    ContinuedReader in(data, std::move(continues));
    std::ignore = readUnicodeString(in, true, text);  // a damaged string keeps what was read
    return text;
  }

  void ReadSst(std::string_view data, std::vector<std::string_view> continues, uint32_t unique) {
    ContinuedReader in(data, std::move(continues));
    // Each string takes at least three bytes, so the count is bounded by the data.
    for (uint32_t i = 0; i < unique && !in.AtEnd(); ++i) {
      std::string text;
      if (!readUnicodeString(in, true, text)) {
        if (!text.empty()) shared_.push_back(std::move(text));
        break;
      }
      shared_.push_back(std::move(text));
    }
  }

  SheetCells ReadSheet(size_t offset, size_t end) {
    SheetCells cells;
    if (offset >= stream_.size()) return cells;
    Records records(stream_.substr(0, end), offset);
    Record r;
    int depth = 0;
    uint32_t pending_row = 0, pending_col = 0;
    bool pending = false;
    while (records.Next(&r)) {
      const std::string_view d = r.Data;
      if (r.Type == kBof) {
        ++depth;
        continue;
      }
      if (r.Type == kEof) {
        if (--depth <= 0) break;
        continue;
      }
      if (depth > 1) continue;  // an embedded chart's records
      uint32_t row = OleLe16(d, 0), col = OleLe16(d, 2);
      switch (r.Type) {
        case kLabelSst: {
          uint32_t index = OleLe32(d, 6);
          if (d.size() >= 10 && index < shared_.size()) cells.Put(row, col, shared_[index]);
          break;
        }
        case kLabel:
        case kRString:
          if (d.size() >= 8) cells.Put(row, col, CellString(d.substr(6), records.Continues()));
          break;
        case kNumber:
          if (d.size() >= 14) cells.Put(row, col, numberText(doubleAt(d, 6)));
          break;
        case kRk:
          if (d.size() >= 10) cells.Put(row, col, numberText(rkValue(OleLe32(d, 6))));
          break;
        case kMulRk:
          for (size_t at = 4; at + 6 + 2 <= d.size(); at += 6, ++col) {
            cells.Put(row, col, numberText(rkValue(OleLe32(d, at + 2))));
          }
          break;
        case kBoolErr:
          if (d.size() >= 8) {
            uint8_t value = static_cast<uint8_t>(d[6]);
            cells.Put(row, col, d[7] != 0 ? errorText(value) : (value != 0 ? "TRUE" : "FALSE"));
          }
          break;
        case kFormula:
          pending = false;
          if (d.size() < 14) break;
          if (OleLe16(d, 12) != 0xFFFF) {
            cells.Put(row, col, numberText(doubleAt(d, 6)));
          } else if (d[6] == 0) {  // a string, in the STRING record that follows
            pending = true;
            pending_row = row;
            pending_col = col;
          } else if (d[6] == 1) {
            cells.Put(row, col, d[8] != 0 ? "TRUE" : "FALSE");
          } else if (d[6] == 2) {
            cells.Put(row, col, errorText(static_cast<uint8_t>(d[8])));
          }
          break;
        case kString:
          if (pending) cells.Put(pending_row, pending_col, CellString(d, records.Continues()));
          pending = false;
          break;
        default:
          break;
      }
    }
    return cells;
  }

  std::string_view stream_;
  bool biff5_;
  uint32_t code_page_ = 1252;
  std::vector<Sheet> sheets_;
  std::vector<std::string> shared_;
  std::set<size_t> done_;  // sheet offsets already read
};

}  // namespace

base::Result<std::string> ExtractXLS(std::string_view bytes) {
  auto file = CompoundFile::Open(bytes);
  if (!file)
    return base::Fail(
        base::Errorf("xls 無法開啟（可能不是 Excel 97–2003 活頁簿或檔案損壞）：%w", file.error()));
  bool biff5 = false;
  auto index = file->Find("Workbook");
  if (!index) {
    index = file->Find("Book");
    biff5 = true;
  }
  if (!index || file->At(*index).Type != CompoundFile::EntryType::Stream)
    return base::Fail(base::Error::New("xls 缺少 Workbook 串流（不是 Excel 活頁簿）"));
  ASSIGN_OR_RETURN(std::string stream, file->ReadStream(*index));
  // The BOF record names the version: 0x0600 is BIFF8, 0x0500 BIFF5.
  if (OleLe16(stream, 0) == kBof && OleLe16(stream, 4) == 0x0500) biff5 = true;
  Workbook workbook(stream, biff5);
  RETURN_IF_ERROR(workbook.ReadGlobals());
  return workbook.Text();
}

}  // namespace collector
