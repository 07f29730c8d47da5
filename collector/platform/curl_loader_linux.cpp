// libcurl, loaded when the first request is made rather than when the
// program starts. libcurl brings some thirty libraries with it (TLS, SSH,
// LDAP, Kerberos, IDN, ...); resolving them on every start cost more than
// converting a small document, and most runs (`collector convert`, the
// engine, a scan) never speak HTTP. The functions http.cpp calls are
// defined here and forward to the library opened with dlopen; the build
// links libdl instead of libcurl on Linux (collector/CMakeLists.txt).
//
// When libcurl cannot be loaded, every function fails as libcurl does
// when it runs out of memory (null handles, error codes), and the reason
// is printed once on stderr.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace platform {
namespace {

struct Curl {
  decltype(&::curl_global_init) GlobalInit = nullptr;
  decltype(&::curl_easy_init) EasyInit = nullptr;
  decltype(&::curl_easy_cleanup) EasyCleanup = nullptr;
  decltype(&::curl_easy_reset) EasyReset = nullptr;
  decltype(&::curl_easy_perform) EasyPerform = nullptr;
  decltype(&::curl_easy_setopt) EasySetopt = nullptr;
  decltype(&::curl_easy_strerror) EasyStrerror = nullptr;
  decltype(&::curl_free) Free = nullptr;
  decltype(&::curl_slist_append) SlistAppend = nullptr;
  decltype(&::curl_slist_free_all) SlistFreeAll = nullptr;
  decltype(&::curl_url) Url = nullptr;
  decltype(&::curl_url_cleanup) UrlCleanup = nullptr;
  decltype(&::curl_url_get) UrlGet = nullptr;
  decltype(&::curl_url_set) UrlSet = nullptr;
  bool Loaded = false;
};

template <class F>
bool bind(void* lib, const char* name, F& to) {
  to = reinterpret_cast<F>(dlsym(lib, name));
  return to != nullptr;
}

Curl open() {
  Curl c;
  // The soname the build linked against (Debian: libcurl4).
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "collector: 無法載入 libcurl：%s\n", dlerror());
    return c;
  }
  bool ok = bind(lib, "curl_global_init", c.GlobalInit) && bind(lib, "curl_easy_init", c.EasyInit) &&
            bind(lib, "curl_easy_cleanup", c.EasyCleanup) && bind(lib, "curl_easy_reset", c.EasyReset) &&
            bind(lib, "curl_easy_perform", c.EasyPerform) && bind(lib, "curl_easy_setopt", c.EasySetopt) &&
            bind(lib, "curl_easy_strerror", c.EasyStrerror) && bind(lib, "curl_free", c.Free) &&
            bind(lib, "curl_slist_append", c.SlistAppend) &&
            bind(lib, "curl_slist_free_all", c.SlistFreeAll) && bind(lib, "curl_url", c.Url) &&
            bind(lib, "curl_url_cleanup", c.UrlCleanup) && bind(lib, "curl_url_get", c.UrlGet) &&
            bind(lib, "curl_url_set", c.UrlSet);
  if (!ok) {
    std::fprintf(stderr, "collector: libcurl 缺少函式：%s\n", dlerror());
    return Curl{};
  }
  c.Loaded = true;
  return c;
}

const Curl& curl() {
  static const Curl loaded = open();  // once, safely across threads
  return loaded;
}

}  // namespace
}  // namespace platform

using platform::curl;

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().Loaded ? curl().GlobalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  return curl().Loaded ? curl().EasyInit() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (curl().Loaded) curl().EasyCleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (curl().Loaded) curl().EasyReset(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl().Loaded ? curl().EasyPerform(handle) : CURLE_FAILED_INIT;
}

// The option's number says the type of its one argument, as in libcurl.
// (The declaration is libcurl's; its enum is int-sized, so va_start after it
// is sound, which clang cannot see.)
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().Loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl().EasySetopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {  // data and function pointers
    rc = curl().EasySetopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = curl().EasySetopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = curl().EasySetopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().Loaded ? curl().EasyStrerror(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  if (curl().Loaded) curl().Free(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return curl().Loaded ? curl().SlistAppend(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (curl().Loaded) curl().SlistFreeAll(list);
}

CURLU* curl_url(void) {
  return curl().Loaded ? curl().Url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (curl().Loaded) curl().UrlCleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return curl().Loaded ? curl().UrlGet(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return curl().Loaded ? curl().UrlSet(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
