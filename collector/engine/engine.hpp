// The engine program's work: it reads requests (engine_protocol.hpp) on its
// input and answers each document page by page as it goes. PDFs keep their
// text layer where it is usable and are read by OCR where it is not;
// pictures are read by OCR frame by frame.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace collector::engine {

struct Request {
  std::string Kind = "pdf";  // "pdf" or "image"
  int64_t From = 0;          // first page to answer (pages before it were answered by an earlier engine)
  std::string Languages = "chi_tra+eng";
  int64_t MaxOcrPages = 100;
};

// Parses the "key=value" lines of a Q record; unknown keys are ignored.
Request ParseRequest(std::string_view payload);
std::string FormatRequest(const Request& request);

// True when a page's text layer can stand as its text: at least 10
// characters other than white space, and at most 10% of them unmapped
// (control characters, U+FFFD, private use).
bool UsableTextLayer(std::string_view utf8);

// A page's text as poppler gives it (UTF-16) in UTF-8, without NULs, into
// *out (whose buffer is reused from page to page); a lone surrogate
// becomes U+FFFD.
void Utf8FromUtf16(std::basic_string_view<unsigned short> text, std::string* out);

// Serves requests until the input ends. Returns the exit status.
int Serve(std::FILE* in, std::FILE* out);

}  // namespace collector::engine
