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

using TableRows = std::vector<std::vector<std::string>>;

base::Result<std::string> extractCSV(std::string_view bytes);
base::Result<std::string> extractXLSX(std::string_view bytes);

// Escapes "|", puts line breaks on one line, trims, and caps the length.
std::string clampCell(std::string_view cell);
// A pipe table padded to the longest row; the first row is the header.
std::string rowsToMarkdown(const TableRows& rows, bool truncated);

struct XlsxInline {
  std::string t;
  std::vector<std::string> r;
};
// A cell's text: its inline string, else its shared string (type "s"),
// else its stored value.
std::string xlsxCellText(std::string_view type, std::string_view value, const XlsxInline& inline_text,
                         const std::vector<std::string>& shared_strings);

}  // namespace collector
