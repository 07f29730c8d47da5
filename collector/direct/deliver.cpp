// One document's delivery: its back-off, the read, the hash, the journal
// intent, the card (kept or made), the posts and the mark.
#include "collector/direct/pass_steps.hpp"

#include <chrono>
#include <optional>

#include "collector/base/out_of_memory.hpp"
#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"
#include "collector/direct/delivery_words.hpp"
#include "collector/direct/worker_pool.hpp"
#include "collector/extract/card_maker.hpp"
#include "collector/files/status.hpp"
#include "collector/folder/document.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/inside.hpp"

namespace collector {
namespace {

bool longModelPause(CardMaker& cards, const DirectConfig& cfg) {
  return cards.Pace(cfg).Resume - std::chrono::steady_clock::now() > kPauseWaited;
}

bool modelResting(CardMaker& cards, const DirectConfig& cfg, PassState& ctx, const std::string& account) {
  if (longModelPause(cards, cfg)) return true;
  std::lock_guard lock(ctx.Mu);
  return ctx.ModelResting.contains(account);
}
void noteModelFailure(CardMaker& cards, const DirectConfig& cfg, PassState& ctx, const std::string& account,
                      const base::Error& error) {
  if (error.IsKind(base::ErrorKind::Timeout) || error.IsKind(base::ErrorKind::Network) ||
      longModelPause(cards, cfg)) {
    std::lock_guard lock(ctx.Mu);
    ctx.ModelResting.insert(account);
  }
}

}  // namespace

// Posts the cards (or, on the legacy path, the text) made from bytes read
// once; the hash of those bytes is what gets marked, so an edit made during
// the work is never taken for delivered.
void FolderPass::DeliverAlone(const std::string& type, const std::string& path) {
  auto delivered = base::FailOnOutOfMemory([&]() -> base::Status {
    Deliver(type, path);
    return {};
  });
  if (!delivered)
    Add(DirectResult{
        .Type = type, .Path = path, .Status = Outcome::Failed, .Error = delivered.error().Message()});
}

void FolderPass::Deliver(const std::string& type, const std::string& path) {
  Attempted.insert(path);
  DirectResult r{.Type = type, .Path = path};
  auto finish = [&](Outcome status, const std::string& error) {
    r.Status = status;
    r.Error = error;
    Add(r);
  };
  if (!base::IsValidUTF8(path)) {
    // Such a name cannot be kept in the manifest exactly, so a delivery
    // could never be recorded: refused before any work is paid for.
    return finish(Outcome::Failed, "檔名不是有效的 UTF-8，無法同步（請把檔案改名）");
  }
  const std::string ext = base::LowerExtensionOf(path);
  if (Cfg.Extractor.empty() && ext != ".md" && ext != ".txt") {
    return finish(Outcome::Failed, "萃取器未設定，已跳過（不直送原文）");
  }
  const int64_t now = base::NowUnix();
  if (std::lock_guard lock(State.Mu); State.Unreachable.contains(Account)) {
    auto why = State.UnreachableWhy.find(Account);
    return finish(Outcome::Failed,
                  (why != State.UnreachableWhy.end() ? why->second : std::string("知識庫連不上")) +
                      "（本輪暫停，下一輪再送）");
  }
  if (auto it = Known.Entries.find(path); it != Known.Entries.end()) {
    const ManifestEntry& e = it->second;
    // The same content failed a moment ago: no new try (and no model call)
    // before its time.
    if (!e.FailedHash.empty() && e.FailedHash == e.ContentHash && BackoffHolds(e.RetryAt, now) &&
        !State.Ask.RetryNow) {
      r.RetryAt = base::FormatRFC3339Local(e.RetryAt);
      return finish(Outcome::Failed,
                    RetryNote(e.FailedError.empty() ? "上次處理失敗" : e.FailedError, e.Failures, e.RetryAt));
    }
  }
  const auto file = Root / path;
  auto before = platform::Lstat(file);
  auto bytes = ReadDocument(Root, path);
  if (!bytes) return finish(Outcome::Failed, "讀檔失敗：" + bytes.error().Message());
  const std::string hash = "sha256:" + base::Sha256Hex(*bytes);

  // The scan made an entry for every document it reported; found, never
  // inserted, since other documents are handled side by side.
  auto found = Known.Entries.find(path);
  if (found == Known.Entries.end()) return finish(Outcome::Failed, "manifest 沒有這個檔案");
  ManifestEntry& entry = found->second;
  // A failure that would cost model work again backs this content off:
  // 30 s, doubling to an hour. A failed post does not: its card is kept and
  // posted again at the next pass, without the model.
  auto fail = [&](const std::string& error) {
    if (entry.FailedHash != hash) entry.Failures = 0;
    entry.FailedHash = hash;
    ++entry.Failures;
    // Counted from now, when the failure is known: a call that failed
    // after minutes must not be due again at once.
    entry.RetryAt = base::NowUnix() + BackoffSeconds(entry.Failures);
    entry.FailedError = error;
    r.RetryAt = base::FormatRFC3339Local(entry.RetryAt);
    finish(Outcome::Failed, RetryNote(error, entry.Failures, entry.RetryAt));
  };
  // No answer at all: the knowledge base is likely down, not this document;
  // the account's other documents wait for the next pass (whose health
  // check decides whether to back off).
  // A refused key refuses every document alike: the rest wait too.
  auto postFailed = [&](const KnowledgeBase::PostResult& post) {
    if (post.Status == 0 || KeyRefused(post.Status)) {
      std::lock_guard lock(State.Mu);
      State.Unreachable.insert(Account);
      State.UnreachableWhy.emplace(Account, post.Error->Message());
    }
    finish(Outcome::Failed, post.Error->Message());
  };
  if (hash != entry.ContentHash) {
    // Changed since the scan: what is recorded must be what was read, and
    // the next scan must hash the file again.
    entry.ContentHash = hash;
    entry.Size = static_cast<int64_t>(bytes->size());
    entry.Mtime = 0;
  }
  if (auto s = Journal.Intent(path, entry); !s)
    return finish(Outcome::Failed, "進度日誌寫入失敗：" + s.error().Message());

  if (!Cfg.Extractor.empty()) {
    // A card made from these very bytes, and untouched
    // since, is posted again as it is: the model is not asked twice.
    std::vector<std::string> card_texts;
    std::vector<std::string> card_paths;
    if (entry.CardHash == hash && !entry.Cards.empty()) {
      base::Sha256 sum;
      for (const std::string& card_path : entry.Cards) {
        auto card = platform::ReadRegularBelow(Root, card_path, kMaxDocumentBytes);
        if (!card) break;
        sum.Update(card->data(), card->size());
        card_texts.push_back(std::move(*card));
      }
      if (card_texts.size() == entry.Cards.size() && "sha256:" + sum.HexDigest() == entry.CardSum) {
        card_paths = entry.Cards;
      } else {
        card_texts.clear();
      }
    }
    if (card_paths.empty()) {
      if (modelResting(Cards, Cfg, State, Account))
        return finish(Outcome::Failed, "模型忙碌或沒有回應，本輪暫停萃取，下一輪再試");
      auto cards = base::FailOnOutOfMemory(
          [&] { return Cards.Make(Cfg, platform::Utf8FromPath(Root), path, *bytes); });
      if (!cards) {
        noteModelFailure(Cards, Cfg, State, Account, cards.error());
        return fail(cards.error().Message());
      }
      if (Cards.ReadsTheDocument(Cfg)) {
        // The maker read the file itself: a file touched meanwhile may have
        // given a card of other bytes than those hashed.
        auto after = platform::Lstat(file);
        if (!before || !after || before->Size != after->Size || before->MtimeNsec != after->MtimeNsec) {
          return finish(Outcome::Failed, "萃取期間檔案有變動，下一輪重做");
        }
      }
      base::Sha256 sum;
      for (Card& card : *cards) {
        sum.Update(card.Text.data(), card.Text.size());
        card_paths.push_back(std::move(card.Path));
        card_texts.push_back(std::move(card.Text));
      }
      entry.CardHash = hash;
      entry.Cards = card_paths;
      entry.CardSum = "sha256:" + sum.HexDigest();
      entry.ExtractedBy = Cfg.Extractor;
    }
    for (size_t i = 0; i < card_paths.size(); ++i) {
      auto post = Kb.Post(Cfg, Cfg.CardIngestWF,
                          {{"page_name", PageNameOf(card_paths[i])},
                           {"path", path},
                           {"card_content", card_texts[i]},
                           {"library", Library}});
      r.HTTPStatus = post.Status;
      if (post.Error) return postFailed(post);
    }
  } else {
    auto post =
        Kb.Post(Cfg, Cfg.IngestWF,
                {{"page_name", PageNameOf(path)}, {"path", path}, {"content", *bytes}, {"library", Library}});
    r.HTTPStatus = post.Status;
    if (post.Error) return postFailed(post);
  }
  entry.FailedHash.clear();
  entry.Failures = 0;
  entry.RetryAt = 0;
  entry.FailedError.clear();
  entry.IngestedHash = hash;
  entry.IngestedAt = PassTime;
  entry.ExtractedBy = Cfg.Extractor;
  // A journal that cannot be written loses only this mark, and only if the
  // pass is cut short before its save: the document is then posted again.
  std::ignore = Journal.Mark(path, entry);
  finish(Outcome::Ingested, "");
}

}  // namespace collector
