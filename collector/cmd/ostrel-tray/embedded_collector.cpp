#include "collector/cmd/ostrel-tray/embedded_collector.hpp"

#include <filesystem>

#include "collector/base/sha256.hpp"
#include "collector/cmd/ostrel-tray/config_store.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/process.hpp"

namespace tray {

namespace fs = std::filesystem;

namespace {

constexpr bool kWindows = fs::path::preferred_separator == '\\';
constexpr const char* kExeName = kWindows ? "ostrel-collector.exe" : "ostrel-collector";

}  // namespace

std::string collectorCopyPath() {
  return (fs::path(appDir()) / "bin" / kExeName).string();
}

base::Result<std::string> ensureEmbeddedCollectorAt(std::string_view bytes, const std::string& path) {
  const std::string want = base::Sha256Hex(bytes);
  if (auto existing = platform::ReadFile(path); existing && base::Sha256Hex(*existing) == want) return path;
  RETURN_IF_ERROR(platform::MkdirAll(fs::path(path).parent_path()));
  // Through a temporary file and a rename: a collector that still runs from
  // the old copy keeps its file, and no half-written program is ever started.
  RETURN_IF_ERROR(platform::WriteFileAtomic(path, bytes, 0755));
  return path;
}

base::Result<std::string> ensureEmbeddedCollector(std::string_view bytes) {
  return ensureEmbeddedCollectorAt(bytes, collectorCopyPath());
}

std::string collectorBinPath(std::string_view bytes) {
  if (auto path = ensureEmbeddedCollector(bytes); path && !path->empty()) return *path;
  auto self = platform::SelfExecutablePath();
  if (!self) return "ostrel-collector";
  return (fs::path(*self).parent_path() / kExeName).string();
}

}  // namespace tray
