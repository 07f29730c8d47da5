// Shared modules loaded while the program runs: a part with heavy libraries
// is loaded only by the run that needs it, so other runs start without
// them.
#pragma once

#include <filesystem>
#include <string>

#include "collector/base/error.hpp"

// Marks the function a module exports for LoadModule's caller to look up.
#if defined(_WIN32)
#define OSTREL_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define OSTREL_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace platform {

// Loads the module at `path` (its libraries with it; nothing is resolved
// later) and returns the address of its function `symbol`. The module
// stays loaded until the process ends. Fails with the system's cause.
base::Result<void*> LoadModuleFunction(const std::filesystem::path& path, const std::string& symbol);

}  // namespace platform
