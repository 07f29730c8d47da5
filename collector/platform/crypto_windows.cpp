// SHA-256 and the random source through the system's CNG (BCrypt): no
// OpenSSL to carry on Windows.
#include <windows.h>

#include <bcrypt.h>

#include "collector/base/sha256.hpp"

namespace base {
namespace {

// One provider for the process, opened on first use and never closed.
BCRYPT_ALG_HANDLE sha256Provider() {
  // The static's initialiser runs once even when several threads arrive first together, so they
  // share one handle.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE Hash = nullptr;

  Impl() { Reset(); }
  ~Impl() {
    if (Hash != nullptr) BCryptDestroyHash(Hash);
  }
  // A CNG hash made without the reusable flag is spent once finished, so it is replaced. Hash is
  // nulled in between so that the destroyed handle is never destroyed a second time.
  void Reset() {
    if (Hash != nullptr) BCryptDestroyHash(Hash);
    Hash = nullptr;
    // With no buffer given, CNG allocates the hash object's memory itself.
    BCryptCreateHash(sha256Provider(), &Hash, nullptr, 0, nullptr, 0, 0);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size > 0) {
    // BCryptHashData takes a 32-bit length, so larger input goes in pieces: 2.5 GiB as 1, 1 and
    // 0.5 GiB.
    ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    BCryptHashData(impl_->Hash, p, chunk, 0);
    p += chunk;
    size -= chunk;
  }
}

std::string Sha256::HexDigest() {
  unsigned char digest[32] = {};
  BCryptFinishHash(impl_->Hash, digest, sizeof digest, 0);
  impl_->Reset();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> RandomBytes(size_t count) {
  std::string out(count, '\0');
  // Zero bytes need no random source and give an empty string.
  if (count > 0 &&
      !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail("crypto/rand: 無法取得亂數");
  }
  return out;
}

}  // namespace base
