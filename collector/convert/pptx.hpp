// Slide decks: one second-level heading per slide that has text or notes,
// the slide's text, and its speaker notes under a marker. Character data is
// NFKC-normalised piece by piece; the added structure keeps its full-width
// characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

base::Result<std::string> ExtractPPTX(std::string_view bytes);

// Appends one slide in the deck shape: "## 投影片 N", its text, and its
// notes under "（備註）"; nothing when both are blank. Shared by every
// slide reader (.pptx, .ppt, .odp).
void AppendSlide(std::string& out, int64_t number, std::string_view text, std::string_view notes);

// The text of one slide or notes part; on malformed XML, the text before
// the fault. Leading LFs removed.
std::string PptxXMLText(std::string_view xml);

// The number in "ppt/slides/slide<N>.xml" (or the notes pattern), or -1.
int64_t slideMemberNumber(std::string_view name, std::string_view prefix);

}  // namespace collector
