/*
 * Turns start at login on or off by writing or removing a desktop entry, and records that a choice
 * was made. The two facts live in separate files: the entry says whether autostart is on, the mark
 * whether anyone has decided. SetAutostart changes the entry first and the mark second, and the
 * query functions look only at whether each file exists.
 */
#include "collector/cmd/ostrel-tray/autostart.hpp"

#include <cstdlib>

#include "collector/cmd/ostrel-tray/config_store.hpp"
#include "collector/platform/fs.hpp"

namespace tray {

namespace {

std::string chosenMarkPath() {
  return platform::Utf8FromPath(platform::PathFromUtf8(AppDir()) / "autostart-chosen");
}

// A desktop entry's Exec value: quoted with its reserved characters escaped
// when the path needs it.
std::string execValue(const std::string& program) {
  if (program.find_first_of(" \t\"'\\$`") == std::string::npos) return program;
  std::string out = "\"";
  for (char c : program) {
    // For a dollar sign, two backslashes are needed because the value is unescaped twice, first as
    // an entry string and then as a quoted argument: a$b is written as a\\$b.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string AutostartEntryPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks; the home
  // folder's .config is used instead.
  if (xdg != nullptr && *xdg == '/') {
    base = platform::PathFromUtf8(xdg);
  } else if (auto home = platform::HomeDir()) {
    base = *home / ".config";
  } else {
    base = ".config";
  }
  return platform::Utf8FromPath(base / "autostart" / "dev.ostrel.rag.tray.desktop");
}

std::string AutostartEntry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Ostrel RAG\n"
         "Comment=Keeps your knowledge base in step with folders on this computer\n"
         "Comment[zh_TW]=把資料夾裡的文件自動同步進你的知識庫\n"
         "Exec=" +
         execValue(program) +
         "\n"
         "Icon=dev.ostrel.rag.tray\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEnabled() {
  return platform::Lstat(platform::PathFromUtf8(AutostartEntryPath())).has_value();
}

bool AutostartChosen() {
  return platform::Lstat(platform::PathFromUtf8(chosenMarkPath())).has_value();
}

base::Status SetAutostart(bool on, const std::string& program) {
  const std::filesystem::path entry = platform::PathFromUtf8(AutostartEntryPath());
  if (on) {
    RETURN_IF_ERROR(platform::MkdirAll(entry.parent_path()));
    RETURN_IF_ERROR(platform::WriteFileAtomic(entry, AutostartEntry(program), 0644));
  } else if (platform::Lstat(entry).has_value()) {
    RETURN_IF_ERROR(platform::RemoveFile(entry));
  }
  // Reached only when the entry change succeeded, so a failed attempt does not count as a choice.
  // Errors in writing the mark are dropped, leaving the returned status to speak for the entry
  // alone.
  std::ignore = platform::MkdirAll(platform::PathFromUtf8(AppDir()));
  std::ignore = platform::WriteFile(platform::PathFromUtf8(chosenMarkPath()), "", 0644);
  return {};
}

}  // namespace tray
