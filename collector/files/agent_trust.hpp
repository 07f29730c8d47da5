// The agent control files of a watched folder and the state of them that
// this computer's user approved. The Claude program loads a folder's
// ".claude/" settings (hooks, permissions, helpers that run commands) and
// its instruction sheets; in a shared or synced folder anyone who can write
// there could plant them, so the extractor runs only while they are as
// approved (in the manner of `direnv allow`). Both programs use this unit:
// the collector checks and records, the tray approves.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "collector/base/error.hpp"

namespace collector {

// Path relative to the folder ("/"-separated) → fingerprint: "sha256:<hex>"
// for a regular file, "link:<digest of what it points at>" for a symbolic
// link, "other" for a special file, "unreadable" for what cannot be read.
// Directories are not listed (only what they hold).
using AgentFiles = std::map<std::string, std::string>;

// The folder's ".claude/" tree (every entry, links not followed) and, at
// its top, "CLAUDE.md", "CLAUDE.local.md" and ".mcp.json". Fails only when
// the folder itself cannot be resolved.
base::Result<AgentFiles> ReadAgentFiles(const std::filesystem::path& folder);

// The first path (in path order) where `now` differs from `approved`: added,
// changed or gone. Empty when they are equal.
std::string FirstAgentDifference(const AgentFiles& approved, const AgentFiles& now);

// Where the approved state of `folder` is kept: outside every watched folder,
// in the user's own directory (~/.ostrel-rag/trusted/), one file per folder
// named by a digest of the folder's resolved path.
base::Result<std::filesystem::path> AgentTrustPath(const std::filesystem::path& folder);

// The approved state, or nothing when none was ever recorded.
base::Result<std::optional<AgentFiles>> LoadApprovedAgentFiles(const std::filesystem::path& folder);
base::Status SaveApprovedAgentFiles(const std::filesystem::path& folder, const AgentFiles& files);

// Approves what the folder holds now; returns it.
base::Result<AgentFiles> ApproveAgentFiles(const std::filesystem::path& folder);

}  // namespace collector
