/*
 * Finds value boundaries by tracking strings, escapes and bracket depth, without checking the JSON
 * itself. Next resumes at pos_ when more bytes arrive, so a value split over several Feed calls is
 * not rescanned. Take cuts a finished value out of the buffer and resets the scan state for the
 * next.
 */
#include "collector/supervisor/json_stream.hpp"

namespace supervisor {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDelimiter(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

bool JsonStream::Empty() const {
  for (size_t i = start_; i < buf_.size(); ++i) {
    if (!isSpace(buf_[i])) return false;
  }
  return true;
}

std::string JsonStream::Take(size_t end) {
  std::string value = buf_.substr(start_, end - start_);
  buf_.erase(0, end);
  start_ = pos_ = 0;
  depth_ = 0;
  in_value_ = in_string_ = escape_ = scalar_ = false;
  return value;
}

std::optional<std::string> JsonStream::Next(bool eof) {
  if (!in_value_) {
    while (start_ < buf_.size() && isSpace(buf_[start_])) ++start_;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = pos_ = 0;
      return std::nullopt;
    }
    in_value_ = true;
    pos_ = start_;
    char c = buf_[start_];
    scalar_ = c != '{' && c != '[' && c != '"';
  }
  for (; pos_ < buf_.size(); ++pos_) {
    char c = buf_[pos_];
    if (scalar_) {
      // In 12,3 the comma ends 12 and stays buffered. It then starts the next value itself, and
      // taking that one byte keeps Next from returning empty text forever.
      if (isDelimiter(c)) return Take(pos_ > start_ ? pos_ : pos_ + 1);
      continue;
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) return Take(pos_ + 1);
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) return Take(pos_ + 1);
    }
  }
  if (eof && in_value_) return Take(buf_.size());
  return std::nullopt;
}

}  // namespace supervisor
