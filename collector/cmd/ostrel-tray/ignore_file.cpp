#include "collector/cmd/ostrel-tray/ignore_file.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "collector/platform/fs.hpp"

namespace tray {

std::string IgnoreLineFor(const std::string& relative_path) {
  // status.json names documents with "/" between folders on every system;
  // a backslash is part of a name and is escaped like the other specials.
  std::string rel = relative_path;
  while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);

  const size_t first = rel.find_first_not_of(' ');
  const size_t last = rel.find_last_not_of(' ');
  std::string line = "/";
  for (size_t i = 0; i < rel.size(); ++i) {
    const char c = rel[i];
    const bool edge_space = c == ' ' && (first == std::string::npos || i < first || i > last);
    if (std::string_view("*?[]!#\\").find(c) != std::string_view::npos || edge_space) line += '\\';
    line += c;
  }
  return line;
}

base::Status IgnoreDocument(const std::string& folder, const std::string& relative_path) {
  const std::filesystem::path file = platform::PathFromUtf8(folder) / kIgnoreFileName;
  const std::string line = IgnoreLineFor(relative_path);
  std::string text;
  if (auto old = platform::ReadFile(file)) {
    text = *old;
  } else if (platform::Lstat(file).has_value()) {
    return std::unexpected(old.error());  // there, but not readable: leave it alone
  }
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l == line) return {};
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line + "\n";
  return platform::WriteFileAtomic(file, text, 0644);
}

std::string FolderOfDocument(const std::vector<std::string>& folders, const std::string& relative_path) {
  if (relative_path.empty()) return "";
  // Only what lies inside a folder belongs to it (and is opened from it).
  const std::filesystem::path rel = platform::PathFromUtf8(relative_path);
  if (rel.is_absolute() || rel.has_root_name()) return "";
  for (const auto& part : rel) {
    if (part == "..") return "";
  }
  for (const std::string& f : folders) {
    if (platform::Lstat(platform::PathFromUtf8(f) / platform::PathFromUtf8(relative_path)).has_value())
      return f;
  }
  return folders.size() == 1 ? folders.front() : "";
}

}  // namespace tray
