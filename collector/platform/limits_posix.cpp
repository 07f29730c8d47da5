/*
 * Sets environment variables with setenv, replacing an existing value, and lowers the soft and
 * hard address-space limits together, so an unprivileged process cannot raise the cap again.
 */
#include <sys/resource.h>

#include <cstdlib>

#include "collector/platform/limits.hpp"

namespace platform {

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void LimitAddressSpace(uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  (void)bytes;
#else
  // Resource limits pass through fork and exec, so children started later get this cap too.
  struct rlimit limit {
    static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)
  };
  ::setrlimit(RLIMIT_AS, &limit);
#endif
#else
  struct rlimit limit {
    static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)
  };
  ::setrlimit(RLIMIT_AS, &limit);
#endif
}

const char* NullDevice() {
  return "/dev/null";
}

const char* ExecutableSuffix() {
  return "";
}

}  // namespace platform
