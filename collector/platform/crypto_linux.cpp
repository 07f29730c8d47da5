// SHA-256 through OpenSSL's libcrypto, opened at the first digest rather
// than when the program starts: its thousands of relocations were resolved
// at every start, and most starts (`collector convert`, the engine) never
// hash. Random bytes come from the kernel's getrandom, as libcrypto's own do.
//
// A libcrypto that cannot be loaded ends the program as a missing library
// at start would: a digest cannot be made up.
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "collector/base/sha256.hpp"
#include "collector/platform/module.hpp"

namespace base {
namespace {

struct Crypto {
  decltype(&::EVP_MD_CTX_new) CtxNew = nullptr;
  decltype(&::EVP_MD_CTX_free) CtxFree = nullptr;
  decltype(&::EVP_sha256) Sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) Init = nullptr;
  decltype(&::EVP_DigestUpdate) Update = nullptr;
  decltype(&::EVP_DigestFinal_ex) Final = nullptr;
};

template <class F>
void bind(const char* name, F& to) {
  // The soname the build compiled against (Debian: libssl3).
  auto found = platform::LoadModuleFunction("libcrypto.so.3", name);
  if (!found) {
    std::fprintf(stderr, "collector: 無法載入 libcrypto：%s\n", found.error().Message().c_str());
    std::exit(127);
  }
  to = reinterpret_cast<F>(*found);
}

Crypto open() {
  Crypto c;
  bind("EVP_MD_CTX_new", c.CtxNew);
  bind("EVP_MD_CTX_free", c.CtxFree);
  bind("EVP_sha256", c.Sha256);
  bind("EVP_DigestInit_ex", c.Init);
  bind("EVP_DigestUpdate", c.Update);
  bind("EVP_DigestFinal_ex", c.Final);
  return c;
}

const Crypto& crypto() {
  static const Crypto loaded = open();  // once, safely across threads
  return loaded;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* Ctx = crypto().CtxNew();
  ~Impl() { crypto().CtxFree(Ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (impl_->Ctx == nullptr) throw std::bad_alloc();
  crypto().Init(impl_->Ctx, crypto().Sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  crypto().Update(impl_->Ctx, data, size);
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto().Final(impl_->Ctx, digest, &len);
  crypto().Init(impl_->Ctx, crypto().Sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> RandomBytes(size_t count) {
  std::string out(count, '\0');
  for (size_t got = 0; got < count;) {
    ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("crypto/rand: 無法取得亂數");
    }
    got += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace base
