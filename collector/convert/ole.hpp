// The legacy Office formats, each read from its compound file (cfb.hpp):
// Word 97–2003 documents (and Word 6/95), Excel 97–2003 workbooks and
// PowerPoint 97–2003 decks. Their text comes out in the shape of the Office
// Open XML readers: paragraphs and pipe tables for a document, one table per
// sheet under a second-level heading, slides and notes as the slide reader
// writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

base::Result<std::string> ExtractDoc(std::string_view bytes);
base::Result<std::string> ExtractXLS(std::string_view bytes);
base::Result<std::string> ExtractPPT(std::string_view bytes);

// Little-endian fields, zero where the bytes run out.
inline uint16_t OleLe16(std::string_view b, size_t at) {
  if (at > b.size() || b.size() - at < 2) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
inline uint32_t OleLe32(std::string_view b, size_t at) {
  if (at > b.size() || b.size() - at < 4) return 0;
  return static_cast<uint32_t>(OleLe16(b, at)) | static_cast<uint32_t>(OleLe16(b, at + 2)) << 16;
}

// Appends UTF-16LE text (surrogate pairs joined, lone halves as U+FFFD).
void AppendUTF16LE(std::string& out, std::string_view bytes);
// The Unicode character a Windows-1252 byte stands for.
char32_t Cp1252Rune(uint8_t byte);
// Appends 8-bit text in a Windows code page: 950 (Big5) through the system's
// converter, everything else read as 1252.
void AppendCodePage(std::string& out, std::string_view bytes, uint32_t code_page);

}  // namespace collector
