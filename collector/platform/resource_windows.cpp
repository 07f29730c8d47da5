#include <windows.h>

#include "collector/platform/resource.hpp"

namespace platform {

// A loaded resource stays mapped for the life of the program: no copy.
std::string_view ProgramResource(int id) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  if (loaded == nullptr) return {};
  const void* data = LockResource(loaded);
  DWORD size = SizeofResource(nullptr, found);
  if (data == nullptr) return {};
  return std::string_view(static_cast<const char*>(data), size);
}

}  // namespace platform
