// OpenDocument: text documents (.odt), spreadsheets (.ods) and
// presentations (.odp), zipped or as one flat XML file (.fodt .fods .fodp).
//
// Text documents give headings ("#" by outline level), paragraphs, list
// items and tables, with footnotes and endnotes after the text under a
// marker; spreadsheets give one "## <sheet>" section per sheet holding a
// pipe table under the spreadsheet readers' caps (repeated cells and rows
// count against the caps; empty ones at a row's or sheet's end are
// dropped, so a crafted file cannot expand); presentations give the slide
// reader's shape: "## 投影片 N" per page with text, the page's notes under
// "（備註）", text normalised run by run. Tracked deletions, comments, shape
// titles and embedded binaries are left out.
#pragma once

#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

base::Result<std::string> ExtractODT(std::string_view bytes);
base::Result<std::string> ExtractODS(std::string_view bytes);
base::Result<std::string> ExtractODP(std::string_view bytes);
base::Result<std::string> ExtractFlatODT(std::string_view bytes);
base::Result<std::string> ExtractFlatODS(std::string_view bytes);
base::Result<std::string> ExtractFlatODP(std::string_view bytes);

}  // namespace collector
