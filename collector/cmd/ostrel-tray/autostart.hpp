// Starting the tray at login, per user: a desktop entry in the user's
// autostart folder (~/.config/autostart, or $XDG_CONFIG_HOME/autostart).
#pragma once

#include <string>

#include "collector/base/error.hpp"

namespace tray {

std::string AutostartEntryPath();
// The entry is there.
bool AutostartEnabled();
// Writes the entry starting `program` (the tray's own path), or removes it;
// either way the choice is remembered as the user's.
base::Status SetAutostart(bool on, const std::string& program);
// Whether the user has chosen either way (the first sign-in turns it on
// only when they have not).
bool AutostartChosen();
// The entry's text.
std::string AutostartEntry(const std::string& program);

}  // namespace tray
