// The workspace template carried inside the collector and its installer.
// Installing only adds files: nothing that exists in the folder is ever
// overwritten or deleted, so a second run restores missing files only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

// One file of the template tree compiled into the program. `path` is
// relative to the tree's top ("CLAUDE.md", ".claude/VERSION").
struct EmbeddedFile {
  std::string_view Path;
  std::string_view Data;
};

// The compiled-in template tree, made at build time from
// collector/template/tree/.
std::span<const EmbeddedFile> TemplateFiles();

struct TemplateInstallResult {
  std::vector<std::string> Installed;  // "installed": files written now, in walk order
  std::vector<std::string> Skipped;    // "skipped": files already there, left alone
  std::string Version;                 // "version"
};

// The content of system-dev/VERSION with trailing CR/LF removed, or
// "unknown" when the tree has no such file.
std::string TemplateVersion();

// Lays the template into `folder` (created with its parents when missing).
// A target path that exists in any form, even a directory or a dangling
// link, is skipped. The first error stops the installation; files already
// written stay.
base::Result<TemplateInstallResult> InstallTemplate(const std::string& folder);

// True when system-dev/wiki/status.md exists below `folder` (in any form);
// any failure to look it up counts as absent.
bool TemplateInstalled(const std::string& folder);

// The `template-install` subcommand; `args` are the arguments after the
// subcommand's name. Returns the exit status.
int RunTemplateInstall(const std::vector<std::string>& args);

}  // namespace collector
