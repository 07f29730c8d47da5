// SHA-256 and the random source through OpenSSL (its EVP interface uses the
// CPU's SHA extensions where present).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "collector/base/sha256.hpp"

namespace base {

// Owns one OpenSSL digest context, freed with the object.
struct Sha256::Impl {
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(Ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->Ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  EVP_DigestUpdate(impl_->Ctx, data, size);
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Set by Final to the bytes written: 32 for SHA-256, so the rest of the larger buffer is not
  // encoded.
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->Ctx, digest, &len);
  // A finished context takes no more data, so it is started again for the next digest.
  EVP_DigestInit_ex(impl_->Ctx, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> RandomBytes(size_t count) {
  std::string out(count, '\0');
  // RAND_bytes can also return -1, which a plain truth test would take for success.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return Fail("crypto/rand: 無法取得亂數");
  }
  return out;
}

}  // namespace base
