// Rich Text Format documents: the text a reader sees, paragraphs as lines
// and tables as pipe tables (with the row, column and text caps of the
// spreadsheet readers). Bytes written as \'hh are decoded through the code
// page of their font (\fcharset) or of the document (\ansicpgN), several
// in a row together, so double-byte Big5, GBK and Shift_JIS text comes out
// whole; \uN is taken with its \ucN fallback skipped. Font, colour and
// style tables, pictures, objects, fields' instructions, headers, footers
// and every {\*...} destination are left out, and so are hidden text (\v)
// and text deleted under tracked changes. Mail programs' encapsulated
// HTML (\fromhtml1) gives its visible text. Groups nested deeper than
// kRtfGroupDepthLimit are read past without their text.
#pragma once

#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

inline constexpr int kRtfGroupDepthLimit = 256;

// Fails only when the bytes are not RTF at all (no "{\rtf" at the start).
base::Result<std::string> ExtractRTF(std::string_view bytes);

}  // namespace collector
