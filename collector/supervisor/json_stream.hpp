// Splits a byte stream into successive JSON values, as they arrive in
// pieces from a pipe. Values may span lines and be separated by any white
// space; only the value boundaries are found here, the caller parses them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace supervisor {

class JsonStream {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next complete value, if one has arrived. At the end of the input
  // (`eof`), a trailing value without a delimiter is given out as well.
  // Text that cannot start a value is given out as it is, so the caller's
  // parse fails on it.
  std::optional<std::string> Next(bool eof);
  // True when only white space is buffered.
  bool Empty() const;

 private:
  std::string buf_;
  size_t start_ = 0;  // first byte of the value being scanned
  size_t pos_ = 0;    // scan position inside buf_
  int depth_ = 0;
  bool in_value_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool scalar_ = false;  // a bare literal or number: ends at a delimiter

  std::string Take(size_t end);
};

}  // namespace supervisor
