// Any bytes given as a web page: text, never a crash. The first byte picks
// a character-set hint (none, or one of the labels mail bodies carry), so
// every decoding path is reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/convert/convert.hpp"
#include "collector/convert/html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kHints[] = {
      "",         "",         "", "", "big5", "utf-8", "shift_jis", "gb2312", "iso-2022-jp", "windows-1252",
      "utf-16le", "x-unknown"};
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  collector::HtmlOptions options;
  if (!bytes.empty()) {
    options.CharsetHint = kHints[static_cast<uint8_t>(bytes[0]) % std::size(kHints)];
    bytes.remove_prefix(1);
  }
  std::string text = collector::HtmlToText(bytes, options);
  std::string normal = collector::NormalizeText(text);
  (void)normal;
  return 0;
}
