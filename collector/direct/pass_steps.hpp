// The steps of a pass, one file each: one document's delivery
// (deliver.cpp), take-downs and page ownership (take_down.cpp), one
// folder's pass (folder_pass.cpp), the notification scope around it
// (notified.cpp) and the account loop (accounts.cpp). Internal to the pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "collector/direct/direct.hpp"
#include "collector/direct/knowledge_base.hpp"
#include "collector/direct/pass.hpp"
#include "collector/extract/card_maker.hpp"
#include "collector/folder/journal.hpp"
#include "collector/folder/manifest.hpp"

namespace collector {

// One pass's own state, shared by the documents it handles side by side.
struct PassState {
  const PassRequest& Ask;
  PassMemory& Kept;
  PassObserver* Observer = nullptr;  // null: nobody follows the pass
  // Guards the sets below.
  std::mutex Mu;
  // Accounts (keys) whose knowledge base refused a connection during this
  // pass: their remaining documents wait for the next pass.
  std::set<std::string> Unreachable;
  // Why, in plain words (the first failure's).
  std::map<std::string, std::string> UnreachableWhy;
  // Accounts whose model was busy (429, 503) or gave no answer during this
  // pass: their remaining documents are not sent to it before the next pass.
  std::set<std::string> ModelResting;
};

// A folder's one record: it failed as a whole.
RootPassResult FolderFailure(const std::string& text);

// One folder pass after the scan: the manifest it updates, the journal that
// makes each accepted post durable, and the page each present document
// maps to.
struct FolderPass {
  KnowledgeBase& Kb;
  CardMaker& Cards;
  const DirectConfig& Cfg;
  std::filesystem::path Root;
  std::string Library;
  Manifest& Known;
  DeliveryJournal& Journal;
  int64_t PassTime;
  RootPassResult& Out;
  PassState& State;
  std::string Account;  // the account's key
  // Page name → the present documents that map to it and can be delivered,
  // in path order. The first one owns the page: its content is what the
  // page holds, so two documents with one name never take turns.
  std::map<std::string, std::vector<std::string>> Pages;
  // Documents this pass has tried to deliver.
  std::set<std::string> Attempted;

  // take_down.cpp: page ownership.
  bool Deliverable(const std::string& path) const;
  void MapPages();
  bool Owns(const std::string& path) const;
  void Add(DirectResult r);

  // deliver.cpp: posts the cards (or, on the legacy path, the text) made
  // from the document's bytes, read once.
  void Deliver(const std::string& type, const std::string& path);
  // Deliver(), with running out of memory failing only this document.
  void DeliverAlone(const std::string& type, const std::string& path);

  // take_down.cpp: one pending take-down; `done` tells whether it is settled.
  void TakeDown(const PendingTakedown& p, bool& done);
  // Page names that several present documents map to: a warning when a
  // group is first seen (or changes), a notice on every pass while it lasts.
  void ReportSharedPages();
};

// Queues a take-down, replacing one pending for the same path.
void AddPending(std::vector<PendingTakedown>& pending, PendingTakedown p);

// folder_pass.cpp: syncs one folder of one account once; `only` (may be
// null) limits the scan to notified paths.
RootPassResult RunFolderPass(KnowledgeBase& kb, CardMaker& cards, const DirectConfig& cfg,
                             const std::string& folder, bool dry_run, const std::vector<std::string>* only,
                             PassState& state);

// notified.cpp: the folder's pass as the notifications scope it: skipped
// when nothing was reported and nothing was left over, and what the next
// pass must walk noted in the pass memory.
RootPassResult RunNotifiedFolder(KnowledgeBase& kb, CardMaker& cards, const DirectConfig& cfg,
                                 const std::string& folder, bool dry_run, PassState& state);

}  // namespace collector
