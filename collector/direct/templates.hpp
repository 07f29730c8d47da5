// The workspace template laid into the watched folders by the daemon, and
// the approval of their agent settings recorded with it.
#pragma once

#include <string>
#include <vector>

namespace collector {

// Lays the template into each of these watched folders that lacks it,
// printing one line per folder on standard error. A folder that is not
// there is left alone, never made (a mistyped folder, or one deleted while
// the daemon runs: it gets the template when it comes back). Agent settings found in
// a folder that differ from the template's are reported: the Claude
// extractor stays off there until the user approves them.
void LayTemplates(const std::vector<std::string>& folders);

}  // namespace collector
