// Card extraction through the Gemini API: convert the document to text,
// ask the model for a card of the fixed shape, cut the answer down to the
// card (written to system-dev/wiki/cards/<page name>.md by the caller).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/extract/card_maker.hpp"
#include "collector/platform/http.hpp"

namespace collector {

inline constexpr const char* kGeminiPublicBaseURL = "https://generativelanguage.googleapis.com";
inline constexpr size_t kGeminiMaxResponseBytes = 4 << 20;

// The API's base URL: the public one, or the development setting
// OSTREL_GEMINI_BASE_URL when it is set (tests, the local stand-in). Read
// by the command, once.
std::string GeminiBaseURL();

// The pace one model service asks for (see ModelPace), kept by whoever
// asks it. Safe from several threads.
class ModelPaceKeeper {
 public:
  ModelPace Now() const;
  // A busy answer (429, 503) with this Retry-After header (seconds; a date
  // or nothing gives 5 s), capped at 5 minutes.
  void Busy(const std::string& retry_after);

 private:
  mutable std::mutex mu_;
  ModelPace pace_;
};

// Where and as whom the model is asked.
struct GeminiAccess {
  std::string BaseURL;  // see GeminiBaseURL
  std::string APIKey;
  std::string Model;  // kDefaultLLMModel when empty
};

// Converts the document's bytes (rel_path gives its format and page name)
// and asks the model for its card; returns the card's text. `pace` (may be
// null) is told of busy answers.
base::Result<std::string> MakeGemmaCard(platform::HttpClient& client, const GeminiAccess& access,
                                        const std::string& rel_path, const std::string& bytes,
                                        ModelPaceKeeper* pace = nullptr);

// Writes a card for rel_path into the folder's card directory; returns its
// path relative to root ("system-dev/wiki/cards/<page name>.md").
base::Result<std::string> WriteGemmaCard(const std::string& root, const std::string& rel_path,
                                         const std::string& card);

// Reads root/rel_path, makes its card and writes it; returns the card's
// path relative to root.
base::Result<std::vector<std::string>> ExtractWithGemma(platform::HttpClient& client,
                                                        const GeminiAccess& access, const std::string& root,
                                                        const std::string& rel_path);

// Drops everything before the last "# <page name>" in the answer, trims
// white space at both ends and ends the text with one LF.
std::string CleanGemmaCard(std::string_view answer, std::string_view page_name);

}  // namespace collector
