#include <windows.h>

#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/platform/module.hpp"
#include "collector/platform/path.hpp"

namespace platform {
namespace {

std::string lastErrorText() {
  DWORD err = GetLastError();  // read first: the calls below may change it
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, err, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message =
      text != nullptr ? base::TrimSpace(text) : base::Sprintf("error %d", static_cast<int>(err));
  if (text != nullptr) LocalFree(text);
  return message;
}

}  // namespace

base::Result<void*> LoadModuleFunction(const std::filesystem::path& path, const std::string& symbol) {
  // The module's own folder is searched for the libraries it needs.
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    return base::Fail(base::Errorf("%s: %s", Utf8FromPath(path), lastErrorText()));
  }
  FARPROC function = ::GetProcAddress(module, symbol.c_str());
  if (function == nullptr) return base::Fail(base::Errorf("%s: no function %s", Utf8FromPath(path), symbol));
  return reinterpret_cast<void*>(function);
}

}  // namespace platform
