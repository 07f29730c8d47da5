/*
 * Offers one-call hashing, hexadecimal encoding and random identifiers on top of the platform's
 * primitives.
 */
#include "collector/base/sha256.hpp"

#include "collector/base/strfmt.hpp"

namespace base {

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

std::string HexEncode(std::string_view bytes) {
  return Sprintf("%x", bytes);
}

Result<std::string> NewUUID() {
  ASSIGN_OR_RETURN(std::string b, RandomBytes(16));
  // Keeps the low bits random and fixes the version and variant bits: 0xff becomes 0x4f in byte 6
  // and 0xbf in byte 8.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string_view v(b);
  return Sprintf("%x-%x-%x-%x-%x", v.substr(0, 4), v.substr(4, 2), v.substr(6, 2), v.substr(8, 2),
                 v.substr(10, 6));
}

}  // namespace base
