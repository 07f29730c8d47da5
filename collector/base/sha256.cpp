#include "collector/base/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "collector/base/strfmt.hpp"

namespace base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

std::string HexEncode(std::string_view bytes) {
  return Sprintf("%x", bytes);
}

Result<std::string> RandomBytes(size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return Fail("crypto/rand: 無法取得亂數");
  }
  return out;
}

Result<std::string> NewUUID() {
  ASSIGN_OR_RETURN(std::string b, RandomBytes(16));
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string_view v(b);
  return Sprintf("%x-%x-%x-%x-%x", v.substr(0, 4), v.substr(4, 2), v.substr(6, 2), v.substr(8, 2),
                 v.substr(10, 6));
}

}  // namespace base
