// The delivery journal: what a direct pass has delivered since the manifest
// was last saved, so that a pass cut short (the daemon killed, the machine
// off) keeps its work.
//
// Why a journal and not a save per document: a large manifest is tens of
// megabytes, and rewriting it after every accepted post would cost more than
// the posts. Instead each accepted post or take-down appends one short line
// here and flushes it to the disk before the next post of the folder starts;
// the end of the pass folds everything into one manifest save and removes the
// journal. At the next load the lines are applied again on top of the
// manifest they extend (named in the first line by the file's size and
// modification time, so a journal left behind by a save that did finish is
// recognised as stale and dropped). A last line cut short by a kill has no
// line feed or does not parse, and is ignored with anything after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "collector/base/error.hpp"
#include "collector/folder/manifest.hpp"
#include "collector/platform/durable.hpp"

namespace collector {

class DeliveryJournal {
 public:
  // The journal of a manifest file: beside it, with ".journal" appended.
  static std::filesystem::path PathFor(const std::filesystem::path& manifest_path);

  // Applies the journal of `manifest` (as just loaded from its file) to it;
  // returns how many records were applied. A missing or stale journal
  // applies nothing; an unreadable one is an error. The caller saves the
  // manifest before it starts a new journal, which replaces this one.
  static base::Result<int> Replay(const std::filesystem::path& journal_path, Manifest& manifest);

  // Records go to `journal_path`; its first line names the manifest file as
  // it was loaded (see Manifest::loaded). The file is created at the first
  // record. Safe to call from several threads.
  DeliveryJournal(std::filesystem::path journal_path, const Manifest& manifest);

  // A document is about to be extracted and posted: its entry must exist
  // after a kill, so that if it is then deleted its page is taken down.
  base::Status Intent(const std::string& path, const ManifestEntry& entry);
  // The service accepted `entry`'s delivery (its ingested fields are set).
  base::Status Mark(const std::string& path, const ManifestEntry& entry);
  // The entry no longer stands for what its page holds.
  base::Status Unmark(const std::string& path);
  // The take-down of `path`'s page was accepted (or is not needed): the
  // entry and any pending take-down of that path go.
  base::Status Gone(const std::string& path);

  // Removes the journal at `journal_path`, once the manifest holding every
  // record was saved.
  static void Discard(const std::filesystem::path& journal_path);

 private:
  base::Status Append(const std::string& line);

  std::filesystem::path path_;
  int64_t base_size_;
  int64_t base_mtime_nsec_;
  std::mutex mu_;
  std::unique_ptr<platform::SyncedAppender> out_;
};

}  // namespace collector
