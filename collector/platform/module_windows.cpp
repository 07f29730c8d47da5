/*
 * Loads a DLL and finds one exported function by name, giving its address as an untyped pointer
 * that the caller casts back.
 */
#include <windows.h>

#include "collector/base/strfmt.hpp"
#include "collector/platform/module.hpp"
#include "collector/platform/path.hpp"
#include "collector/platform/windows_error.hpp"

namespace platform {

base::Result<void*> LoadModuleFunction(const std::filesystem::path& path, const std::string& symbol) {
  // The module's own folder is searched for the libraries it needs.
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    return base::Fail(base::Errorf("%s: %s", Utf8FromPath(path), WindowsErrorText(GetLastError())));
  }
  // The name must match exactly, case included, so the module has to export it undecorated, as
  // extern "C" does.
  FARPROC function = ::GetProcAddress(module, symbol.c_str());
  if (function == nullptr) return base::Fail(base::Errorf("%s: no function %s", Utf8FromPath(path), symbol));
  return reinterpret_cast<void*>(function);
}

}  // namespace platform
