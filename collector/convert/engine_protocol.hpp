// The records the collector and its engine program exchange over the
// engine's standard input and output. A record is a tag letter, the
// payload's length in decimal, LF, then the payload.
//
// Collector -> engine, per document (the engine serves documents until its
// input ends):
//   Q  the request: "key=value" lines (kind=pdf|image, from=N, lang=A+B,
//      max_ocr=N)
//   B  the document's bytes
// Engine -> collector:
//   R  ready (once, when the engine has started)
//   O  the document is open          X  it cannot be opened (cause)
//   C  page count                    G  "N M": OCR of page N of M begins
//   P  one page's text               F  one page failed (cause)
//   N  a note for the end of the text (e.g. the OCR page cap was reached)
//   Z  the document failed as a whole (cause, e.g. a language not installed)
//   E  the document is done
#pragma once

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace collector::engine {

inline bool WriteRecord(std::FILE* out, char tag, std::string_view payload) {
  char head[32];
  head[0] = tag;
  auto [end, ec] = std::to_chars(head + 1, head + sizeof head - 1, payload.size());
  *end++ = '\n';
  bool ok = std::fwrite(head, 1, static_cast<size_t>(end - head), out) == static_cast<size_t>(end - head) &&
            std::fwrite(payload.data(), 1, payload.size(), out) == payload.size();
  return std::fflush(out) == 0 && ok;
}

// A language setting in Tesseract's "a+b" form: letters, digits and '_'
// per name (the names become file names), at most 200 bytes in all.
inline bool ValidLanguages(std::string_view languages) {
  if (languages.empty() || languages.size() > 200) return false;
  bool name = false;
  for (char c : languages) {
    if (c == '+') {
      if (!name) return false;
      name = false;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
    name = true;
  }
  return name;
}

// A record read off the front of a buffer; Payload points into the buffer.
struct RecordView {
  char Tag = 0;
  std::string_view Payload;
};

enum class Take { Record, NeedMore, Garbage };

// Looks at the record at `offset` of `buffer`; on Record, *next is the
// offset after it.
inline Take TakeRecord(std::string_view buffer, size_t offset, RecordView* record, size_t* next) {
  std::string_view rest = buffer.substr(offset);
  size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return rest.size() > 24 ? Take::Garbage : Take::NeedMore;
  if (lf < 2) return Take::Garbage;
  size_t len = 0;
  auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + lf, len);
  if (ec != std::errc() || end != rest.data() + lf) return Take::Garbage;
  if (rest.size() - lf - 1 < len) return Take::NeedMore;
  record->Tag = rest[0];
  record->Payload = rest.substr(lf + 1, len);
  *next = offset + lf + 1 + len;
  return Take::Record;
}

// Reads one record from a stream (the engine's side). False at the end of
// the input (then *tag is left alone) or on bytes that are not a record.
inline bool ReadRecord(std::FILE* in, char* tag, std::string* payload, size_t max_size) {
  int c = std::fgetc(in);
  if (c == EOF) return false;
  *tag = static_cast<char>(c);
  size_t len = 0;
  int digits = 0;
  while ((c = std::fgetc(in)) != '\n') {
    if (c < '0' || c > '9' || ++digits > 12) return false;
    len = len * 10 + static_cast<size_t>(c - '0');
  }
  if (digits == 0 || len > max_size) return false;
  payload->resize(len);
  return std::fread(payload->data(), 1, len, in) == len;
}

}  // namespace collector::engine
