// Tables: CSV files and spreadsheets become Markdown pipe tables, capped
// at a number of rows per table and characters per cell so one large sheet
// cannot flood the model's prompt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

inline constexpr size_t kTableRowLimit = 500;
inline constexpr size_t kCellRuneLimit = 500;
// Columns kept per table. Far wider than any sheet a person reads; without
// it a single row of a million commas (or one cell placed at column ZZZ)
// pads every other row to that width, and a 1 MB file becomes gigabytes.
inline constexpr size_t kTableColumnLimit = 256;
// Text of all the tables of one document. Rows past it are dropped with a
// note, so the output stays within a few MiB whatever the input.
inline constexpr size_t kTableTextLimit = size_t{4} << 20;

using TableRows = std::vector<std::vector<std::string>>;

// Rows with what was dropped on the way in.
struct Table {
  TableRows Rows;
  bool Truncated = false;  // rows beyond kTableRowLimit
  bool TooWide = false;    // cells beyond kTableColumnLimit
};

base::Result<std::string> ExtractCSV(std::string_view bytes);
base::Result<std::string> ExtractXLSX(std::string_view bytes);

// Escapes "|", puts line breaks on one line, trims, and caps the length.
std::string ClampCell(std::string_view cell);
// A pipe table padded to the longest row; the first row is the header.
std::string RowsToMarkdown(const TableRows& rows, bool truncated);
// The same, with the column note when cells were dropped, and cut with a
// note where the text would pass `text_budget` bytes (at least one row is
// kept). The budget is reduced by what was written.
std::string TableToMarkdown(const Table& table, size_t& text_budget);

struct XlsxInline {
  std::string T;
  std::vector<std::string> R;
};
// A cell's text: its inline string, else its shared string (type "s"),
// else its stored value.
std::string XlsxCellText(std::string_view type, std::string_view value, const XlsxInline& inline_text,
                         const std::vector<std::string>& shared_strings);

}  // namespace collector
