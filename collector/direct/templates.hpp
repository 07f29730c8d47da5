// The workspace template laid into the watched folders by the daemon, and
// the approval of their agent settings recorded with it.
#pragma once

#include "collector/direct/direct.hpp"

namespace collector {

// Lays the template into every watched folder that lacks it, printing one
// line per folder on standard error. With `existing_only` a missing folder
// is left alone (a folder deleted while the daemon runs is not made again
// empty; it gets the template when it comes back). Agent settings found in
// a folder that differ from the template's are reported: the Claude
// extractor stays off there until the user approves them.
void LayTemplates(const DirectConfig& cfg, bool existing_only);

}  // namespace collector
