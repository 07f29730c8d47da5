// SHA-256 and the random source. Declared here, implemented by the
// operating system's own facility in platform/ (crypto_linux.cpp and
// crypto_macos.cpp: OpenSSL; crypto_windows.cpp: BCrypt).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest as 64 lower-case hexadecimal digits; the object is reset.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::string_view bytes);

// Bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(size_t count);

// A random version-4 identifier in the 8-4-4-4-12 form.
Result<std::string> NewUUID();

}  // namespace base
