/*
 * Builds JSON by appending to one string, with a stack of open levels deciding where commas and
 * line breaks go. Values go through BeforeValue, which either follows a pending key or separates
 * array elements; Key writes its own separator and sets after_key_ for the value to come. Nesting
 * is not checked: Key and the End methods need an open level, and the caller must close levels in
 * reverse order.
 */
#include "collector/base/json.hpp"

#include <array>
#include <charconv>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"

namespace base {

namespace {

// Bytes that stand in a string literal as they are (all of them ASCII).
constexpr std::array<bool, 256> kPlainASCII = [] {
  // Control characters and bytes from 0x80 up stay false, which sends them to the slower branches
  // of AppendJsonString.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Copies a whole run of plain bytes in one append, then handles the single byte or character
    // that ended it.
    size_t start = i;
    while (i < n && kPlainASCII[p[i]]) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    // Skipping one byte guarantees progress and lets decoding resume at the next byte, so each
    // undecodable byte yields its own replacement.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out += '"';
}

void JsonWriter::Newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  // Depth is the number of open levels: two levels at indent 2 give 4 blanks.
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  // The key has already written the comma and indentation, so its value follows directly on the
  // same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no separator or indentation.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.Empty) out_ += ',';
  top.Empty = false;
  Newline();
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Level& top = stack_.back();
  if (!top.Empty) out_ += ',';
  top.Empty = false;
  Newline();
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  bool empty = stack_.back().Empty;
  // Popping before Newline puts the closing brace at the parent's depth. `Empty` must be read
  // first; an object without members stays "{}" on one line.
  stack_.pop_back();
  if (!empty) Newline();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().Empty;
  stack_.pop_back();
  if (!empty) Newline();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  // The longest int64_t, the minimum with its sign, takes 20 characters, so the conversion cannot
  // run out of room.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  out_ += FormatFloat(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  // Raw text still needs the separator and must count as an element, or the next value would lack
  // its comma.
  BeforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::StringOmitEmpty(std::string_view key, std::string_view value) {
  // Tests before calling Key, because a key once written must be followed by a value.
  if (!value.empty()) Key(key).String(value);
  return *this;
}

JsonWriter& JsonWriter::IntOmitZero(std::string_view key, int64_t value) {
  if (value != 0) Key(key).Int(value);
  return *this;
}

JsonWriter& JsonWriter::DoubleOmitZero(std::string_view key, double value) {
  if (value != 0) Key(key).Double(value);
  return *this;
}

}  // namespace base
