/*
 * Builds Markdown from a stream of calls for text, breaks and tables. Each writer has its own
 * buffer and holds breaks, spaces and prefixes back until Flush puts them ahead of real text. An
 * open cell is a writer of its own, so calls on the outermost writer are passed down: text and
 * breaks through Active, row, cell and table-end calls through TableOwner. Finished cells collect
 * into rows and rows into the table, which EndTable renders into the writer holding it. The cells
 * share the outer writer's table budget through one pointer.
 */
#include "collector/convert/blocks.hpp"

#include <algorithm>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/table.hpp"

namespace collector {
namespace {

// Tables inside tables deeper than this are written as plain lines: the
// nesting costs a writer per level, and no real document needs more.
constexpr int kMaxTableDepth = 16;
// Bytes of repeated copies one table may hold before rendering: past the
// document's table text budget they could never be written anyway.
size_t copyBytesLimit(size_t budget) {
  // A budget of 400000 allows 400000 + 100000 + 65536 = 565536 bytes; the fixed part remains when
  // earlier tables have used the budget up.
  return budget + budget / 4 + 64 * 1024;
}

bool isCollapsible(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// What a copy of a repeated cell keeps: enough for the cell cap to cut it.
std::string copyOfCell(const std::string& cell) {
  // A rune takes at least one byte, so a cell this short in bytes needs no rune count. The one
  // rune past the limit lets the cap still see that the cell is too long.
  if (cell.size() <= kCellRuneLimit + 1) return cell;
  return std::string(base::TruncateRunes(cell, kCellRuneLimit + 1));
}

// East Asian wide text, where a line break in the source is no space
// (Chinese and Japanese pages hard-wrap their source mid-sentence).
bool isWideRune(char32_t r) {
  // Hangul compatibility jamo (U+3130 to U+318F) and syllables (from U+AC00) stay out: Korean puts
  // spaces between words, so a line end there stands for one.
  return (r >= 0x2E80 && r <= 0x9FFF && !(r >= 0x3130 && r <= 0x318F)) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) || (r >= 0x20000 && r <= 0x3FFFF);
}

char32_t lastRune(std::string_view text) {
  size_t begin = text.size();
  while (begin > 0 && text.size() - begin < 4) {
    --begin;
    if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) break;
  }
  char32_t rune = 0;
  if (base::DecodeRune(text, begin, &rune) != text.size() - begin) return 0;
  return rune;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

struct BlockWriter::TableState {
  Table Rows;
  std::vector<std::string> Row;
  bool RowOpen = false;
  std::unique_ptr<BlockWriter> Cell;
  uint64_t PendingCells = 0;  // empty cells not yet known to be inside the row
  uint64_t PendingRows = 0;   // empty rows not yet known to be inside the table
  // Counts rows past the row cap too, which is how RenderTable knows that the table was cut.
  uint64_t RowsSeen = 0;
  size_t CopyBytes = 0;
  bool Layout = false;
};

BlockWriter::BlockWriter(size_t* table_budget, int depth) : table_budget_(table_budget), depth_(depth) {}
// Defined here, where TableState is complete: unique_ptr needs the full type to delete it.
BlockWriter::~BlockWriter() = default;

// Goes down to the innermost open cell. Text that comes between cells lands in the writer holding
// the table, and so ahead of the table, which is rendered only at its end.
BlockWriter* BlockWriter::Active() {
  BlockWriter* w = this;
  while (!w->tables_.empty() && w->tables_.back()->Cell) w = w->tables_.back()->Cell.get();
  return w;
}

// The innermost writer with a table open: inside a plain cell, Active gives the cell and this
// gives the writer around it. An owner whose tables_ is empty has only flat tables, which is what
// the callers test for.
BlockWriter* BlockWriter::TableOwner() {
  BlockWriter* owner = nullptr;
  for (BlockWriter* w = this;;) {
    if (!w->tables_.empty() || w->flat_tables_ > 0) owner = w;
    if (w->tables_.empty() || !w->tables_.back()->Cell) break;
    w = w->tables_.back()->Cell.get();
  }
  return owner;
}

bool BlockWriter::InTable() const {
  return !tables_.empty() || flat_tables_ > 0;
}

void BlockWriter::Flush() {
  if (pending_break_ > 0 && !out_.empty()) {
    // Line ends already written count towards the break: after one LF, an empty line needs just
    // one more.
    int have = 0;
    for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n' && have < 2; ++it) ++have;
    for (; have < pending_break_; ++have) out_ += '\n';
  }
  pending_break_ = 0;
  const bool line_start = out_.empty() || out_.back() == '\n';
  if (line_start) {
    if (!prefix_.empty()) {
      out_ += prefix_;
      prefix_.clear();
    }
    pending_space_ = false;
  }
  if (pending_space_) {
    if (out_.back() != ' ') out_ += ' ';
    pending_space_ = false;
  }
}

void BlockWriter::Append(std::string_view text) {
  if (text.empty()) return;
  Flush();
  out_ += text;
}

void BlockWriter::Text(std::string_view text) {
  BlockWriter* w = Active();
  if (w != this) return w->Text(text);
  size_t i = 0;
  while (i < text.size()) {
    if (isCollapsible(text[i])) {
      // A white space run may span several calls, so the flag is cleared only where a new run
      // begins.
      if (!pending_space_) pending_line_break_ = false;
      pending_space_ = true;
      pending_line_break_ = pending_line_break_ || text[i] == '\n' || text[i] == '\r';
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !isCollapsible(text[end])) ++end;
    // 國 LF 語 joins to 國語, while a LF b becomes "a b". With a break pending there is nothing to
    // decide, as Flush drops the space at a line start.
    if (pending_space_ && pending_line_break_ && pending_break_ == 0 && !out_.empty()) {
      char32_t next = 0;
      if (base::DecodeRune(text, i, &next) > 0 && isWideRune(next) && isWideRune(lastRune(out_))) {
        pending_space_ = false;
      }
    }
    Append(text.substr(i, end - i));
    i = end;
  }
}

void BlockWriter::Verbatim(std::string_view text) {
  BlockWriter* w = Active();
  if (w != this) return w->Verbatim(text);
  if (text.empty()) return;
  Flush();
  for (char c : text) out_ += c == '\r' ? '\n' : c;
}

void BlockWriter::Spaces(size_t count) {
  BlockWriter* w = Active();
  if (w != this) return w->Spaces(count);
  if (count == 0) return;
  Flush();
  out_.append(count, ' ');
}

void BlockWriter::Tab() {
  BlockWriter* w = Active();
  if (w != this) return w->Tab();
  Flush();
  out_ += '\t';
}

void BlockWriter::LineBreak() {
  BlockWriter* w = Active();
  if (w != this) return w->LineBreak();
  pending_space_ = false;
  if (out_.empty()) return;
  // The pending break is written first, so after plain text EndBlock(true) and LineBreak give
  // three LFs in all.
  if (pending_break_ > 0) Flush();
  out_ += '\n';
}

void BlockWriter::EndBlock(bool blank_line) {
  BlockWriter* w = Active();
  if (w != this) return w->EndBlock(blank_line);
  pending_break_ = std::max(pending_break_, blank_line ? 2 : 1);
  pending_space_ = false;
}

void BlockWriter::SetPrefix(std::string prefix) {
  BlockWriter* w = Active();
  if (w != this) return w->SetPrefix(std::move(prefix));
  prefix_ = std::move(prefix);
}

// Tables left open are closed first, innermost before outermost, so that their text is in out_
// before it is moved away.
std::string BlockWriter::Take() {
  while (!tables_.empty()) EndTable();
  std::string out = std::move(out_);
  out_.clear();
  pending_break_ = 0;
  pending_space_ = false;
  prefix_.clear();
  return out;
}

void BlockWriter::BeginTable() {
  BlockWriter* w = Active();
  w->had_table_ = true;
  // The root has depth 0 and each cell one more, so 16 nested tables get a TableState and the
  // 17th, in a cell of depth 16, is flat: its rows become lines, with a space before each cell.
  if (w->depth_ >= kMaxTableDepth || w->flat_tables_ > 0) {
    ++w->flat_tables_;
    w->EndBlock(false);
    return;
  }
  w->EndBlock(true);
  w->tables_.push_back(std::make_unique<TableState>());
}

void BlockWriter::BeginRow() {
  BlockWriter* owner = TableOwner();
  if (owner == nullptr) return;
  if (owner->tables_.empty()) {
    owner->EndBlock(false);
    return;
  }
  TableState& t = *owner->tables_.back();
  if (t.RowOpen) owner->FinishRow(t, 1);
  t.RowOpen = true;
}

void BlockWriter::BeginCell() {
  BlockWriter* owner = TableOwner();
  if (owner == nullptr) return;
  if (owner->tables_.empty()) {
    owner->Spaces(1);
    return;
  }
  TableState& t = *owner->tables_.back();
  if (t.Cell) owner->FinishCell(t, 1);
  t.RowOpen = true;
  t.Cell = std::make_unique<BlockWriter>(table_budget_, owner->depth_ + 1);
  // Handed down so that AlwaysPipeTables on the root also holds for tables inside cells opened
  // later.
  t.Cell->layout_allowed_ = owner->layout_allowed_;
}

void BlockWriter::EndCell(uint64_t repeat) {
  BlockWriter* owner = TableOwner();
  if (owner == nullptr || owner->tables_.empty()) return;
  TableState& t = *owner->tables_.back();
  if (t.Cell) {
    owner->FinishCell(t, repeat);
  } else if (t.RowOpen) {
    t.PendingCells = saturatingAdd(t.PendingCells, repeat);  // a cell that held nothing
  }
}

void BlockWriter::EndRow(uint64_t repeat) {
  BlockWriter* owner = TableOwner();
  if (owner == nullptr) return;
  if (owner->tables_.empty()) {
    owner->EndBlock(false);
    return;
  }
  TableState& t = *owner->tables_.back();
  // EndRow without BeginRow reports blank rows; a million of them cost one addition here.
  if (!t.RowOpen && !t.Cell) {
    t.PendingRows = saturatingAdd(t.PendingRows, repeat);  // a row that held nothing
    return;
  }
  owner->FinishRow(t, repeat);
}

void BlockWriter::EndTable() {
  BlockWriter* owner = TableOwner();
  if (owner == nullptr) return;
  if (owner->tables_.empty()) {
    --owner->flat_tables_;
    owner->EndBlock(false);
    return;
  }
  std::unique_ptr<TableState> t = std::move(owner->tables_.back());
  owner->tables_.pop_back();
  if (t->Cell || t->RowOpen) owner->FinishRow(*t, 1);
  owner->RenderTable(*t);
}

void BlockWriter::FinishCell(TableState& t, uint64_t repeat) {
  std::unique_ptr<BlockWriter> cell = std::move(t.Cell);
  std::string text = cell->Take();
  if (TrimUnicodeSpace(text).empty()) {
    t.PendingCells = saturatingAdd(t.PendingCells, repeat);
    return;
  }
  // The byte size is tested first because runes never outnumber bytes. A cell whose nested table
  // left no text has already returned, so it does not switch the table to layout.
  if (layout_allowed_ &&
      (cell->had_table_ || (text.size() > kCellRuneLimit && base::RuneCount(text) > kCellRuneLimit))) {
    t.Layout = true;
  }
  std::vector<std::string>& row = t.Row;
  // Empty cells become real only when text follows: a, three empties and b give five columns, but
  // without b the row is just a.
  if (t.PendingCells > 0) {
    uint64_t room = kTableColumnLimit - std::min(row.size(), kTableColumnLimit);
    if (t.PendingCells > room) t.Rows.TooWide = true;
    row.resize(row.size() + static_cast<size_t>(std::min(t.PendingCells, room)));
    t.PendingCells = 0;
  }
  // The empties may have used up the last columns; this cell is then dropped and the table marked
  // TooWide.
  if (row.size() >= kTableColumnLimit) {
    t.Rows.TooWide = true;
    return;
  }
  uint64_t room = kTableColumnLimit - row.size();
  if (repeat > room) t.Rows.TooWide = true;
  uint64_t copies = std::min(repeat, room);
  if (copies > 1) {
    // For a repeat of 3 the loop adds two copies and the line after it the third, all of them
    // shortened.
    std::string copy = copyOfCell(text);
    for (uint64_t i = 1; i < copies && t.CopyBytes <= copyBytesLimit(*table_budget_); ++i) {
      row.push_back(copy);
      t.CopyBytes += copy.size();
    }
    row.push_back(std::move(copy));
  } else {
    row.push_back(std::move(text));
  }
}

void BlockWriter::FinishRow(TableState& t, uint64_t repeat) {
  if (t.Cell) FinishCell(t, 1);
  t.RowOpen = false;
  t.PendingCells = 0;  // empty cells at a row's end are not kept
  std::vector<std::string> row = std::move(t.Row);
  t.Row.clear();
  if (row.empty()) {
    t.PendingRows = saturatingAdd(t.PendingRows, repeat);
    return;
  }
  std::vector<std::vector<std::string>>& rows = t.Rows.Rows;
  // With three empty rows pending and space for one, one is stored and RowsSeen still rises by
  // three.
  for (; t.PendingRows > 0 && rows.size() < kTableRowLimit; --t.PendingRows) {
    rows.emplace_back();
    ++t.RowsSeen;
  }
  t.RowsSeen = saturatingAdd(t.RowsSeen, t.PendingRows);
  t.PendingRows = 0;
  if (repeat > 1) {
    for (std::string& cell : row) cell = copyOfCell(cell);
    // The extra byte per cell makes rows of mostly empty cells use up the copy allowance too.
    size_t row_bytes = 0;
    for (const std::string& cell : row) row_bytes += cell.size() + 1;
    for (uint64_t i = 1;
         i < repeat && rows.size() < kTableRowLimit && t.CopyBytes <= copyBytesLimit(*table_budget_); ++i) {
      rows.push_back(row);
      t.CopyBytes += row_bytes;
    }
  }
  if (rows.size() < kTableRowLimit) rows.push_back(std::move(row));
  t.RowsSeen = saturatingAdd(t.RowsSeen, repeat);
}

void BlockWriter::RenderTable(TableState& t) {
  const TableRows& rows = t.Rows.Rows;
  if (rows.empty()) return;
  t.Rows.Truncated = t.RowsSeen > kTableRowLimit;
  EndBlock(true);
  if (t.Layout) {
    // A page laid out with a table: its cells are the page's blocks, under
    // the same text budget as a table's rows.
    size_t written = 0;
    for (const auto& row : rows) {
      // The first row is written even with no budget left, and a row once begun is finished. With
      // a budget of 10 and three rows of 8 bytes, the first leaves 2, the second 0, and the third
      // is cut, so the note names 2 rows.
      if (written > 0 && *table_budget_ == 0) break;
      for (const std::string& cell : row) {
        std::string_view text = TrimUnicodeSpace(cell);
        if (text.empty()) continue;
        EndBlock(true);
        // Text would collapse the line ends between the cell's own blocks; Append keeps them.
        Append(text);
        *table_budget_ -= std::min(*table_budget_, text.size());
      }
      ++written;
    }
    if (written < rows.size()) {
      EndBlock(true);
      Append(base::Sprintf("（表格文字過多，只取前 %d 列）", written));
    } else if (t.Rows.Truncated) {
      EndBlock(true);
      Append(base::Sprintf("（表格過大，只取前 %d 列）", kTableRowLimit));
    }
  } else {
    // A cell's paragraphs go on one line, one space apart.
    for (auto& row : t.Rows.Rows) {
      for (std::string& cell : row) {
        cell.erase(
            std::unique(cell.begin(), cell.end(), [](char a, char b) { return a == '\n' && b == '\n'; }),
            cell.end());
      }
    }
    std::string markdown = TableToMarkdown(t.Rows, *table_budget_);
    while (!markdown.empty() && markdown.back() == '\n') markdown.pop_back();
    while (!markdown.empty() && markdown.front() == '\n') markdown.erase(0, 1);
    // The outer LFs are stripped because Flush counts only those already in out_; leading ones
    // here would widen the gap that EndBlock sets.
    Append(markdown);
  }
  EndBlock(true);
}

}  // namespace collector
