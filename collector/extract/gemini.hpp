// Card extraction through the Gemini API: convert the document to text,
// ask the model for a card of the fixed shape, cut the answer down to the
// card and write it to system-dev/wiki/cards/<page name>.md.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/platform/http.hpp"

namespace collector {

inline constexpr const char* kGeminiPublicBaseURL = "https://generativelanguage.googleapis.com";
inline constexpr size_t kGeminiMaxResponseBytes = 4 << 20;

// The API's base URL: the public one, or the development setting
// OSTREL_GEMINI_BASE_URL when it is set (tests, the local stand-in).
std::string GeminiBaseURL();

// Converts root/rel_path, asks the model (`model`, or kDefaultLLMModel when
// empty) for its card and writes the card file. Returns the card's path
// relative to root ("system-dev/wiki/cards/<page name>.md"). Uses one
// process-wide client with a 120-second time-out.
base::Result<std::vector<std::string>> ExtractWithGemma(const std::string& api_key, const std::string& model,
                                                        const std::string& root, const std::string& rel_path);
// The same through a given client (tests use a short time-out).
base::Result<std::vector<std::string>> ExtractWithGemma(platform::HttpClient& client,
                                                        const std::string& api_key, const std::string& model,
                                                        const std::string& root, const std::string& rel_path);

// The same for the document's bytes as already read: the card is made from
// exactly these bytes (the sync pass hashes the same buffer it hands here).
base::Result<std::vector<std::string>> ExtractBytesWithGemma(const std::string& api_key,
                                                             const std::string& model,
                                                             const std::string& root,
                                                             const std::string& rel_path,
                                                             const std::string& bytes);
base::Result<std::vector<std::string>> ExtractBytesWithGemma(
    platform::HttpClient& client, const std::string& api_key, const std::string& model,
    const std::string& root, const std::string& rel_path, const std::string& bytes);

// How hard the model may be asked right now. A 429 or 503 answer (the
// service is busy) sets a time before which no new request should go out
// (its Retry-After, else 5 s; at most 5 minutes) and asks callers that run
// several extractions at once to run one at a time for 2 minutes.
struct ModelPace {
  std::chrono::steady_clock::time_point Resume;    // no new request before
  std::chrono::steady_clock::time_point OneUntil;  // one request at a time until
};
ModelPace GeminiPace();

// Drops everything before the last "# <page name>" in the answer, trims
// white space at both ends and ends the text with one LF.
std::string CleanGemmaCard(std::string_view answer, std::string_view page_name);

}  // namespace collector
