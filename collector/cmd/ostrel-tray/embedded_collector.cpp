/*
 * Puts program bytes on disk as runnable files and picks the collector to start. The collector,
 * engine and OCR writers pair a path under the application directory with one shared routine,
 * which compares SHA-256 digests and replaces the file on a mismatch. They hand errors back to the
 * caller, while CollectorBinPath turns a failed write into a fallback path.
 */
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"

#include <filesystem>

#include "collector/base/sha256.hpp"
#include "collector/cmd/ostrel-tray/config_store.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/process.hpp"

namespace tray {

namespace fs = std::filesystem;

namespace {

// Settled at compile time, so the file names below need no preprocessor branches.
constexpr bool kWindows = fs::path::preferred_separator == '\\';
constexpr const char* kExeName = kWindows ? "ostrel-collector.exe" : "ostrel-collector";
constexpr const char* kEngineName = kWindows ? "ostrel-engine.exe" : "ostrel-engine";
constexpr const char* kOcrModuleName = kWindows ? "ostrel-ocr.dll" : "ostrel-ocr.so";

}  // namespace

std::string CollectorCopyPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "bin" / kExeName);
}

base::Result<std::string> EnsureEmbeddedCollectorAt(std::string_view bytes, const std::string& path) {
  const std::string want = base::Sha256Hex(bytes);
  const fs::path target = platform::PathFromUtf8(path);
  // A target that is missing or cannot be read counts as different and goes on to the write. On a
  // match nothing is touched.
  if (auto existing = platform::ReadFile(target); existing && base::Sha256Hex(*existing) == want) return path;
  // The "bin" folder may not exist yet on a first run.
  RETURN_IF_ERROR(platform::MkdirAll(target.parent_path()));
  // Through a temporary file and a rename: a collector that still runs from
  // the old copy keeps its file, and no half-written program is ever started.
  RETURN_IF_ERROR(platform::WriteFileAtomic(target, bytes, 0755));
  return path;
}

base::Result<std::string> EnsureEmbeddedCollector(std::string_view bytes) {
  return EnsureEmbeddedCollectorAt(bytes, CollectorCopyPath());
}

std::string CollectorBinPath(std::string_view bytes) {
  // The error is dropped here: the caller gets a path either way.
  if (auto path = EnsureEmbeddedCollector(bytes); path && !path->empty()) return *path;
  auto self = platform::SelfExecutablePath();
  if (!self) return "ostrel-collector";
  // Nothing checks that a file exists at this path, so its absence shows up when the caller starts
  // it.
  return platform::Utf8FromPath(platform::PathFromUtf8(*self).parent_path() / kExeName);
}

std::string EngineCopyPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "bin" / kEngineName);
}

base::Result<std::string> EnsureEmbeddedEngine(std::string_view bytes) {
  return EnsureEmbeddedCollectorAt(bytes, EngineCopyPath());
}

std::string OcrModuleCopyPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "bin" / kOcrModuleName);
}

base::Result<std::string> EnsureEmbeddedOcrModule(std::string_view bytes) {
  return EnsureEmbeddedCollectorAt(bytes, OcrModuleCopyPath());
}

}  // namespace tray
