// Card makers: what turns one document into the cards posted for it. The
// command makes one from the configuration (CardMakers) and hands it to
// every pass, as it does the knowledge base; tests hand in their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/files/config.hpp"

namespace collector {

// One card: where it lies, relative to the watched folder's root (its page
// name comes from there), and its text as posted.
struct Card {
  std::string Path;
  std::string Text;
};

// How hard the model may be asked right now. A 429 or 503 answer (the
// service is busy) sets a time before which no new request should go out
// (its Retry-After, else 5 s; at most 5 minutes) and asks callers that run
// several extractions at once to run one at a time for 2 minutes.
struct ModelPace {
  std::chrono::steady_clock::time_point Resume;    // no new request before
  std::chrono::steady_clock::time_point OneUntil;  // one request at a time until
};

class CardMaker {
 public:
  virtual ~CardMaker() = default;
  // The cards of the document `rel_path` below `root`, made from `bytes`
  // (the document as the pass read and hashed it) with the account's
  // extractor. An error's text is the document's record as it stands
  // ("本地萃取失敗：…"). Safe from several threads.
  virtual base::Result<std::vector<Card>> Make(const ConfigRecord& account, const std::string& root,
                                               const std::string& rel_path, const std::string& bytes) = 0;
  // The pace the account's model asks for; none by default.
  virtual ModelPace Pace(const ConfigRecord& account) {
    (void)account;
    return {};
  }
  // The maker reads the document itself rather than `bytes`: a document
  // touched meanwhile may have given cards of other bytes.
  virtual bool ReadsTheDocument(const ConfigRecord& account) const {
    (void)account;
    return false;
  }
  // The folder's agent settings file that changed since the user approved
  // it, when the maker runs a program that loads them ("" when none did).
  virtual base::Result<std::string> ChangedSettings(const ConfigRecord& account, const std::string& root) {
    (void)account, (void)root;
    return std::string();
  }
};

// The card makers of the configuration's extractors, chosen per account by
// its `extractor`: "gemma" asks the Gemini API at `gemini_base_url` and
// writes the card into the folder's card directory, "claude" runs the
// Claude Code program in the folder (which writes its cards there itself).
std::unique_ptr<CardMaker> MakeCardMakers(const std::string& gemini_base_url);

}  // namespace collector
