// The object store's wire format: the JSON of a scan's change set that the
// scan command prints and the trigger posts, and the key each document's
// content is stored under.
#pragma once

#include <string>

#include "collector/base/json.hpp"
#include "collector/folder/scan.hpp"

namespace collector {

// The payload's "schema_version".
inline constexpr int kTriggerSchemaVersion = 1;

// "raw/" + the digest's hex digits: objects are addressed by content.
std::string R2KeyOf(const std::string& content_hash);

// An event as the payload carries it; "added" and "modified" ones name the
// object holding their content ("r2_key").
void WriteEvent(base::JsonWriter& w, const Event& e);
void WriteWarning(base::JsonWriter& w, const Warning& warning);
// The change set's folder, time, events and warnings (its failures and
// deferred count are not part of it).
void WritePayload(base::JsonWriter& w, const ChangeSet& changes);

}  // namespace collector
