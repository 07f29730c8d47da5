/*
 * Opens a shared module with dlopen, looks up one function by name and turns either failure into
 * an error.
 */
#include <dlfcn.h>

#include "collector/base/strfmt.hpp"
#include "collector/platform/module.hpp"
#include "collector/platform/path.hpp"

namespace platform {

base::Result<void*> LoadModuleFunction(const std::filesystem::path& path, const std::string& symbol) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror clears its text once it is read, so the pointer is fetched once and kept.
    const char* why = ::dlerror();
    return base::Fail(base::Error::New(
        why != nullptr ? std::string(why) : base::Sprintf("%s: cannot be loaded", Utf8FromPath(path))));
  }
  ::dlerror();
  void* function = ::dlsym(module, symbol.c_str());
  if (function == nullptr) {
    return base::Fail(base::Errorf("%s: no function %s", Utf8FromPath(path), symbol));
  }
  return function;
}

}  // namespace platform
