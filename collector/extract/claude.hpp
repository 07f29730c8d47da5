// Card extraction through the Claude Code command-line program: run the
// workspace template's /rag-extract-file command inside the watched folder
// and report the card files that the run created or changed.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/folder/scan.hpp"
#include "collector/folder/workspace.hpp"

namespace collector {

inline constexpr std::chrono::seconds kClaudeTimeout{600};

// Places to look for the program when PATH does not have it: the Homebrew
// and /usr/local locations, then ~/.local/bin/claude and
// ~/.claude/local/claude when the home directory is known.
std::vector<std::string> DefaultClaudeFallbackPaths();

// The program to run: `claude_bin` (or "claude" when empty) looked up like
// the shell does, else the first executable fallback. FindClaudeBin uses the
// fallback list taken once per process.
base::Result<std::string> FindClaudeBin(const std::string& claude_bin);
base::Result<std::string> FindClaudeBin(const std::string& claude_bin,
                                        const std::vector<std::string>& fallbacks);

// The ".md" files below root/system-dev/wiki/cards, keyed by their
// "/"-separated path relative to root; hash left empty, mtime in
// nanoseconds. Unreadable entries are skipped; never fails.
std::map<std::string, FileState> SnapshotCards(const std::string& root);

// Runs `claude -p '/rag-extract-file "<rel_path>"' --permission-mode acceptEdits`
// in root, the path in double quotes with '"' and '\' escaped as in JSON, and
// returns the cards (relative to root) that are new or changed afterwards, in
// no particular order. The program is killed when it runs past `timeout`.
base::Result<std::vector<std::string>> ExtractWithClaude(const std::string& claude_bin,
                                                         const std::string& root, const std::string& rel_path,
                                                         std::chrono::milliseconds timeout = kClaudeTimeout);

// A duration as Go prints it: "10m0s", "1.5s", "250ms".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace collector
