// Where and why a JSON text fails to parse, for messages that help a person
// mend it. Header-only: nlohmann's SAX interface is all it needs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct JsonSyntaxError {
  size_t Position = 0;  // bytes read when the parser gave up
  std::string Message;  // the parser's explanation, without its "[json.exception...] " tag
};

// nullopt when the text is one well-formed JSON value.
inline std::optional<JsonSyntaxError> FindJsonSyntaxError(std::string_view text) {
  // Takes every value and keeps only the first error.
  struct Probe : nlohmann::json::json_sax_t {
    std::optional<JsonSyntaxError> Error;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
      std::string message = ex.what();
      if (!message.empty() && message[0] == '[') {
        size_t close = message.find("] ");
        if (close != std::string::npos) message.erase(0, close + 2);
      }
      Error = JsonSyntaxError{position, std::move(message)};
      return false;
    }
  } probe;
  nlohmann::json::sax_parse(text, &probe, nlohmann::json::input_format_t::json, true);
  return probe.Error;
}

}  // namespace base
