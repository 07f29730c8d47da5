// The tray's state at a glance: which icon it shows, its tooltip, and the
// lines that explain trouble below the status line. Plain functions of the
// supervisor's status, the collector's status file and the configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/cmd/ostrel-tray/config_store.hpp"
#include "collector/cmd/ostrel-tray/menu_model.hpp"
#include "collector/supervisor/supervisor.hpp"

namespace tray {

enum class TrayIcon { Synced, Syncing, Attention, Offline, Paused, Stopped };

// "synced", "syncing", "attention", "offline", "paused", "stopped": the
// icon's file name without ".svg", and the word the menu dump shows.
std::string_view TrayIconName(TrayIcon icon);

// What the tray knows besides the two status records.
struct TrayFacts {
  bool Paused = false;         // the user paused syncing
  bool SyncRequested = false;  // a sync-now request is under way
};

// The extractor the status line speaks for: the top-level one, else the
// first account's own (sign-in writes it inside the account). Empty when no
// account makes cards.
std::string EffectiveExtractor(const TrayConfig& cfg);

// Failures of whole folders (no document path: a folder that is missing, a
// manifest that could not be saved), as status.json lists them.
std::vector<std::string> FolderFailures(const TraySyncStatus& sync);
// The failed documents' entries (those with a path).
std::vector<collector::ExtractFail> DocumentFailures(const TraySyncStatus& sync);
// How many documents failed: the entries with a path, or the count alone
// when the file lists none.
int64_t FailedDocumentCount(const TraySyncStatus& sync);

// A broken config.json (attention) and paused win; then a collector that
// keeps failing or an ended run (attention); not running (stopped); a pass
// under way (syncing); an unreachable knowledge base (offline); failures,
// an extractor that is not ready, held removals or no folder to sync
// (attention); otherwise synced.
TrayIcon ChooseTrayIcon(const TrayConfig& cfg, const supervisor::SupervisorStatus& st,
                        const TraySyncStatus& sync, const TrayFacts& facts);

// Hosts of the accounts whose knowledge base did not answer in the last pass.
std::vector<std::string> UnreachableHosts(const TrayConfig& cfg, const TraySyncStatus& sync);

// Lines that say what is wrong, for below the status line; empty when all is well.
std::vector<std::string> TroubleLines(const TrayConfig& cfg, const supervisor::SupervisorStatus& st,
                                      const TraySyncStatus& sync, const TrayFacts& facts);

// "同步中 12/340…" while a pass reports its progress ("同步中…" before it
// knows how many documents it has), else empty.
std::string ProgressText(const TraySyncStatus& sync);

// "Ostrel RAG", the status line (progress in place of it while a pass runs)
// and the trouble lines, one per line.
std::string TrayTooltip(const std::string& status_line, const TraySyncStatus& sync,
                        const std::vector<std::string>& trouble);

// The knowledge base's web page for an account's cypher_url: the same
// scheme and host, with the executor's host label prefix turned back into
// the web UI's. Empty when the address has no host or is not http(s).
std::string KnowledgeBasePageURL(const std::string& cypher_url);

}  // namespace tray
