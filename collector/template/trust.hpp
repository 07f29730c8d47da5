// The watched folder's agent settings held to what this computer's user
// approved: the template's own files when the collector laid them, or what
// the user approved later (`collector trust`, or the tray). The Claude
// extractor runs in a folder only while they are unchanged.
#pragma once

#include <string>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/files/agent_trust.hpp"

namespace collector {

// The template's agent files, fingerprinted as ReadAgentFiles does.
AgentFiles TemplateAgentFiles();

// The first agent file of `folder` that differs from the approved state;
// empty when none does. Never approved: each file present must be the
// template's own (a folder without any passes). An error when the folder or
// its record cannot be read.
base::Result<std::string> ChangedAgentFile(const std::string& folder);

// The failure that blocks the Claude extractor in `folder` for `file`.
std::string UntrustedAgentMessage(const std::string& folder, const std::string& file);

// After the template was laid: records the template's files as approved
// unless the folder already has a record, and returns the first agent file
// that differs from it (planted before the template came), or "".
base::Result<std::string> RecordTemplateTrust(const std::string& folder);

// The `trust` subcommand: approves the agent files that --folder holds now.
int RunTrust(const std::vector<std::string>& args);

}  // namespace collector
