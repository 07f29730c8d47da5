// The text of a document with structure (web pages, OpenDocument), written
// as the Markdown the other readers give: paragraphs and headings apart by
// an empty line, list items and line breaks on lines of their own, tables
// as pipe tables under the same caps as the spreadsheet readers.
//
// Readers call it as they walk their markup. Breaks and prefixes (a list
// marker, a heading's hashes) are held until text follows, so empty
// elements leave nothing behind and the output grows with the document's
// text, not with its markup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

class BlockWriter {
 public:
  // `table_budget` is the table text still allowed for the whole document
  // (see TableToMarkdown); shared by every writer of one document.
  explicit BlockWriter(size_t* table_budget, int depth = 0);
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Text whose white space runs (space, TAB, CR, LF, FF) collapse to one
  // space, with none at the start of a line, and none where a run holding a
  // line end falls between two East Asian wide characters.
  void Text(std::string_view text);
  // Preformatted text, white space and line ends kept.
  void Verbatim(std::string_view text);
  // Spaces and TABs the markup asks for explicitly.
  void Spaces(size_t count);
  void Tab();
  void LineBreak();
  // Ends the current block: the next text starts on a new line, after an
  // empty line when `blank_line`.
  void EndBlock(bool blank_line);
  // Written in front of the next text that starts a line ("- ", "## ");
  // replaced by the next call, "" clears it.
  void SetPrefix(std::string prefix);

  // Tables. Cells hold their own blocks; a table inside a cell is written
  // into the cell, and the outer one is then laid out as blocks rather
  // than a pipe table, as is one whose cells run past the cell cap (a page
  // laid out with a table). `repeat` counts a cell or row that the markup
  // repeats (OpenDocument): copies are bounded by the row and column caps,
  // and empty cells and rows at a row's or table's end are dropped.
  void BeginTable();
  void BeginRow();
  void BeginCell();
  void EndCell(uint64_t repeat = 1);
  void EndRow(uint64_t repeat = 1);
  void EndTable();
  bool InTable() const;
  // Tables always as pipe tables (spreadsheets), never laid out as blocks.
  void AlwaysPipeTables() { layout_allowed_ = false; }

  // The text so far (pending breaks dropped); the writer is empty after.
  std::string Take();

 private:
  struct TableState;
  BlockWriter* Active();
  BlockWriter* TableOwner();
  void Flush();  // pending break, prefix and space before new text
  void Append(std::string_view text);
  void FinishCell(TableState& t, uint64_t repeat);
  void FinishRow(TableState& t, uint64_t repeat);
  void RenderTable(TableState& t);

  size_t* table_budget_;
  int depth_;
  std::string out_;
  int pending_break_ = 0;  // 0 none, 1 a new line, 2 an empty line
  bool pending_space_ = false;
  bool pending_line_break_ = false;  // the pending space held a line end
  std::string prefix_;
  std::vector<std::unique_ptr<TableState>> tables_;
  uint64_t flat_tables_ = 0;  // tables nested past the depth cap, written as lines
  bool had_table_ = false;
  bool layout_allowed_ = true;
};

}  // namespace collector
