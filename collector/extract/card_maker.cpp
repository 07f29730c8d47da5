#include "collector/extract/card_maker.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "collector/base/out_of_memory.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/extract/claude.hpp"
#include "collector/extract/gemini.hpp"
#include "collector/folder/document.hpp"
#include "collector/platform/http.hpp"
#include "collector/platform/inside.hpp"
#include "collector/template/trust.hpp"

namespace collector {
namespace {

// The Gemini API: the card is made from the bytes handed in, written into
// the folder's card directory (where the folder's workflow keeps its cards)
// and returned as written.
class GeminiCards {
 public:
  explicit GeminiCards(std::string base_url) : base_url_(std::move(base_url)) {}

  base::Result<std::vector<Card>> Make(const ConfigRecord& account, const std::string& root,
                                       const std::string& rel_path, const std::string& bytes) {
    // A client serves one exchange at a time: each caller borrows an idle
    // one (its connection kept for the next).
    std::unique_ptr<platform::HttpClient> client = Borrow();
    auto card = MakeGemmaCard(
        *client, {.BaseURL = base_url_, .APIKey = account.GeminiAPIKey, .Model = account.LLMModel}, rel_path,
        bytes, &pace_);
    GiveBack(std::move(client));
    if (!card) return std::unexpected(card.error());
    ASSIGN_OR_RETURN(std::string card_rel, WriteGemmaCard(root, rel_path, *card));
    return std::vector<Card>{{.Path = std::move(card_rel), .Text = std::move(*card)}};
  }
  ModelPace Pace() const { return pace_.Now(); }

 private:
  std::unique_ptr<platform::HttpClient> Borrow() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto client = std::move(idle_.back());
        idle_.pop_back();
        return client;
      }
    }
    return std::make_unique<platform::HttpClient>(std::chrono::seconds(120));
  }
  void GiveBack(std::unique_ptr<platform::HttpClient> client) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(client));
  }

  const std::string base_url_;
  ModelPaceKeeper pace_;
  std::mutex mu_;
  std::vector<std::unique_ptr<platform::HttpClient>> idle_;
};

// The Claude Code program, run in the folder: it writes its cards there
// itself; they are read back (only as regular files inside the folder) and
// returned as written.
base::Result<std::vector<Card>> claudeCards(const ConfigRecord& account, const std::string& root,
                                            const std::string& rel_path) {
  // Looked at again right before each run: the program loads the folder's
  // agent settings with the user's rights.
  ASSIGN_OR_RETURN(std::string changed, ChangedAgentFile(root));
  if (!changed.empty()) return base::Fail(UntrustedAgentMessage(root, changed), base::ErrorKind::Permission);
  ASSIGN_OR_RETURN(std::vector<std::string> paths, ExtractWithClaude(account.ClaudeBin, root, rel_path));
  std::vector<Card> cards;
  for (std::string& path : paths) cards.push_back({.Path = std::move(path), .Text = {}});
  return cards;
}

class ConfiguredCardMakers : public CardMaker {
 public:
  explicit ConfiguredCardMakers(std::string gemini_base_url) : gemini_(std::move(gemini_base_url)) {}

  base::Result<std::vector<Card>> Make(const ConfigRecord& account, const std::string& root,
                                       const std::string& rel_path, const std::string& bytes) override {
    auto cards = base::FailOnOutOfMemory([&]() -> base::Result<std::vector<Card>> {
      if (account.Extractor == "gemma") return gemini_.Make(account, root, rel_path, bytes);
      if (account.Extractor == "claude") return claudeCards(account, root, rel_path);
      return base::Fail(
          base::Sprintf("extractor 只能是 claude / gemma（或留空走舊制），got %q", account.Extractor));
    });
    if (!cards)
      return base::Fail(base::Error::WithCause("本地萃取失敗：" + cards.error().Message(), cards.error()));
    if (account.Extractor != "claude") return cards;
    for (Card& card : *cards) {
      // A card is read only as a regular file inside the folder: a link
      // left in the card folder would post the file it points at.
      auto text = platform::ReadRegularBelow(platform::PathFromUtf8(root), card.Path, kMaxDocumentBytes);
      if (!text)
        return base::Fail(base::Error::WithCause("讀卡片失敗：" + text.error().Message(), text.error()));
      card.Text = std::move(*text);
    }
    return cards;
  }
  ModelPace Pace(const ConfigRecord& account) override {
    return account.Extractor == "gemma" ? gemini_.Pace() : ModelPace{};
  }
  bool ReadsTheDocument(const ConfigRecord& account) const override { return account.Extractor == "claude"; }
  base::Result<std::string> ChangedSettings(const ConfigRecord& account, const std::string& root) override {
    if (account.Extractor != "claude") return std::string();
    return ChangedAgentFile(root);
  }

 private:
  GeminiCards gemini_;
};

}  // namespace

std::unique_ptr<CardMaker> MakeCardMakers(const std::string& gemini_base_url) {
  return std::make_unique<ConfiguredCardMakers>(gemini_base_url);
}

}  // namespace collector
