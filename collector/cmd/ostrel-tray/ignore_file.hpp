// A watched folder's .ostrelignore (.gitignore syntax), as far as the tray
// writes it: "不再同步這個檔案" adds one document to it. And where a failed
// document lies, since status.json names it relative to its folder only.
#pragma once

#include <string>
#include <vector>

#include "collector/base/error.hpp"

namespace tray {

inline constexpr const char* kIgnoreFileName = ".ostrelignore";

// The line that names exactly this document: "/" and its path relative to
// the folder with "/" separators, "\" before any of *?[]!#\ and before
// spaces at either end, so that no pattern character or trimming changes
// what it names.
std::string IgnoreLineFor(const std::string& relative_path);

// Appends that line to the folder's .ostrelignore, creating the file when
// missing; the file ends with a line feed afterwards. A line already there
// is not added again.
base::Status IgnoreDocument(const std::string& folder, const std::string& relative_path);

// The folder among `folders` that holds the document: the one where it
// exists, else the only folder. Empty when that cannot be told, and for a
// path that would lead out of its folder (absolute, or through "..").
std::string FolderOfDocument(const std::vector<std::string>& folders, const std::string& relative_path);

}  // namespace tray
