/*
 * Turns a document into a knowledge card by asking the Gemini API, and writes the card below the
 * watched folder. MakeGemmaCard does the network half: it converts the bytes to text, wraps them
 * in a prompt, posts it, decodes the answer strictly and cleans the part it picks. WriteGemmaCard
 * stores the result, and ExtractWithGemma runs both after reading the document from disk. A
 * ModelPaceKeeper, shared between threads under its mutex, remembers when the service last said it
 * was busy; callers ask it before sending, as nothing here waits or retries.
 */
#include "collector/extract/gemini.hpp"
#include "collector/folder/page_name.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "collector/base/control_chars.hpp"
#include "collector/base/json.hpp"
#include "collector/base/json_syntax.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/convert/convert.hpp"
#include "collector/extract/claude.hpp"
#include "collector/files/config.hpp"
#include "collector/folder/document.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/inside.hpp"

namespace collector {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first line demanded here is the same "# " plus page name that CleanGemmaCard later searches
// for, so the two must change together. The document comes last, after all the instructions.
std::string buildPrompt(const std::string& page, const std::string& text) {
  std::string prompt = "把以下原稿重寫成定稿知識卡（正體中文）。直接輸出卡片本身：第一行必須是「# ";
  prompt += page;
  prompt += "」，不要任何前言、思考過程、英文草稿或說明。格式：\n# ";
  prompt += page;
  prompt +=
      "\n## 一句話定義\n（一行）\n## 要點\n- （3-12 條，具體、含數字條件）\n## 關鍵實體\n- **實體名** — "
      "一句說明\n## 關聯\n- 實體A >> 謂詞 >> 實體B（3-8 行，用上面實體名）\n\n原稿：\n";
  prompt += text;
  return prompt;
}

// One content with one text part, so each request stands alone without earlier turns. An answer
// that reaches the output token limit is cut off there by the service.
std::string requestBody(const std::string& prompt) {
  base::JsonWriter w(0);
  w.BeginObject();
  w.Key("contents").BeginArray().BeginObject();
  w.Key("parts").BeginArray().BeginObject().Field("text", prompt).EndObject().EndArray();
  w.EndObject().EndArray();
  w.Key("generationConfig").BeginObject();
  w.Key("temperature").Double(0.2);
  w.Key("maxOutputTokens").Int(8192);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    // The JSON library has separate signed, unsigned and floating types; all of them are reported
    // as a number.
    default:
      return "number";
  }
}

base::Error wrongType(const json& v, std::string_view field, std::string_view want) {
  return base::Error::New(
      base::Sprintf("json: cannot unmarshal %s into field %s of type %s", typeName(v), field, want),
      base::ErrorKind::Parse);
}

// The defaults are what a null part, or one lacking these fields, decodes to: not a thought, and
// empty text, which MakeGemmaCard skips.
struct Part {
  bool Thought = false;
  std::string Text;
};

// The member `key` of an object, or nullptr when it is missing or null
// (null reads as the field's zero value).
const json* member(const json& obj, const char* key) {
  // The pointer returned leads into `obj`, so it is good only while the parsed document lives.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Decodes the fields read from the answer, with strict types: a field of
// another type than expected makes the whole body unusable.
base::Result<std::vector<std::vector<Part>>> decodeCandidates(std::string_view body) {
  // With exceptions turned off, a syntax error yields a discarded value. The body is then scanned
  // a second time just to get a message for the error.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    const auto why = base::FindJsonSyntaxError(body);
    return base::Fail(why ? why->Message : "invalid JSON", base::ErrorKind::Parse);
  }
  std::vector<std::vector<Part>> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Fail(wrongType(doc, "(response)", "object"));
  const json* candidates = member(doc, "candidates");
  if (candidates == nullptr) return out;
  if (!candidates->is_array()) return base::Fail(wrongType(*candidates, "candidates", "array"));
  for (const json& cand : *candidates) {
    // Added before the checks below, so a null or contentless candidate keeps its place as an
    // empty list. For [null, {...}] the result has two entries and the first is empty, so the
    // caller finds no text and does not slip on to the second.
    std::vector<Part>& parts_out = out.emplace_back();
    if (cand.is_null()) continue;
    if (!cand.is_object()) return base::Fail(wrongType(cand, "candidates", "object"));
    const json* content = member(cand, "content");
    if (content == nullptr) continue;
    if (!content->is_object()) return base::Fail(wrongType(*content, "candidates.content", "object"));
    const json* parts = member(*content, "parts");
    if (parts == nullptr) continue;
    if (!parts->is_array()) return base::Fail(wrongType(*parts, "candidates.content.parts", "array"));
    for (const json& part : *parts) {
      Part& p = parts_out.emplace_back();
      if (part.is_null()) continue;
      if (!part.is_object()) return base::Fail(wrongType(part, "candidates.content.parts", "object"));
      if (const json* thought = member(part, "thought")) {
        if (!thought->is_boolean())
          return base::Fail(wrongType(*thought, "candidates.content.parts.thought", "bool"));
        p.Thought = thought->get<bool>();
      }
      if (const json* text = member(part, "text")) {
        if (!text->is_string())
          return base::Fail(wrongType(*text, "candidates.content.parts.text", "string"));
        p.Text = text->get<std::string>();
      }
    }
  }
  return out;
}

}  // namespace

ModelPace ModelPaceKeeper::Now() const {
  // Both times are copied under one lock, so a caller can't see a new Resume beside an old
  // OneUntil.
  std::lock_guard lock(mu_);
  return pace_;
}

void ModelPaceKeeper::Busy(const std::string& retry_after) {
  long seconds = 5;
  // Plain digits alone are taken as seconds: "60" gives 60, "600" is capped at 300, and a number
  // too large for long saturates and is capped as well. The HTTP date form of Retry-After contains
  // other characters and leaves the 5 seconds.
  if (!retry_after.empty() && retry_after.find_first_not_of("0123456789") == std::string::npos) {
    seconds = std::min(std::strtol(retry_after.c_str(), nullptr, 10), 300L);
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Times only move later. If one thread was told to wait 60 seconds and another then gets a 5
  // second answer, the longer wait stands.
  pace_.Resume = std::max(pace_.Resume, now + std::chrono::seconds(seconds));
  pace_.OneUntil = std::max(pace_.OneUntil, now + std::chrono::minutes(2));
}

std::string GeminiBaseURL() {
  const char* dev = std::getenv("OSTREL_GEMINI_BASE_URL");
  if (dev == nullptr || *dev == '\0') return kGeminiPublicBaseURL;
  std::string url = dev;
  // The request path is appended with its own slash, so one trailing slash is dropped here to
  // avoid a double one.
  if (url.back() == '/') url.pop_back();
  return url;
}

std::string CleanGemmaCard(std::string_view raw_answer, std::string_view page_name) {
  // A NUL or a terminal sequence in the answer would be stored in the card
  // and posted as it is.
  const std::string stripped = base::StripControlChars(raw_answer, true);
  // A view into `stripped`, which must stay alive until the card has been copied out of it.
  std::string_view answer = stripped;
  std::string heading = "# " + std::string(page_name);
  // The last occurrence is taken because a model may write a draft, or repeat the instructions,
  // before the final card. Without the heading the answer is kept whole, and MakeGemmaCard decides
  // whether it still looks like a card.
  size_t at = answer.rfind(heading);
  if (at != std::string_view::npos) answer.remove_prefix(at);
  std::string card(TrimUnicodeSpace(answer));
  card += '\n';
  return card;
}

base::Result<std::vector<std::string>> ExtractWithGemma(platform::HttpClient& client,
                                                        const GeminiAccess& access, const std::string& root,
                                                        const std::string& rel_path) {
  // Checked before the document is read, so a missing key costs no file access.
  if (access.APIKey.empty()) return base::Fail("gemma 萃取路需要 gemini_api_key（config）");
  auto bytes = ReadDocument(platform::PathFromUtf8(root), rel_path);
  if (!bytes) return base::Fail(base::Errorf("讀原稿失敗：%w", bytes.error()));
  ASSIGN_OR_RETURN(std::string card, MakeGemmaCard(client, access, rel_path, *bytes));
  ASSIGN_OR_RETURN(std::string card_rel, WriteGemmaCard(root, rel_path, card));
  return std::vector<std::string>{card_rel};
}

base::Result<std::string> MakeGemmaCard(platform::HttpClient& client, const GeminiAccess& access,
                                        const std::string& rel_path, const std::string& bytes,
                                        ModelPaceKeeper* pace) {
  // Repeated here because GeminiCards calls this function directly, without passing through
  // ExtractWithGemma.
  if (access.APIKey.empty()) return base::Fail("gemma 萃取路需要 gemini_api_key（config）");
  auto text = ConvertToText(rel_path, bytes);
  if (!text) return base::Fail(base::Errorf("轉檔失敗（%s）：%w", rel_path, text.error()));

  std::string page = PageNameOf(rel_path);
  platform::HttpRequest req;
  req.Method = "POST";
  req.Url = base::Sprintf("%s/v1beta/models/%s:generateContent", access.BaseURL,
                          access.Model.empty() ? std::string(kDefaultLLMModel) : access.Model);
  req.Headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", access.APIKey}};
  req.Body = requestBody(buildPrompt(page, *text));
  req.MaxResponseBytes = kGeminiMaxResponseBytes;
  req.StallWindow = std::chrono::seconds(15);
  req.StallBytes = 256;

  auto resp = client.Do(req);
  if (!resp) {
    // A request that cannot even be built is reported as it is.
    if (resp.error().Kind() == base::ErrorKind::Parse) return base::Fail(resp.error());
    return base::Fail(base::Errorf("Gemini API 連線失敗：%w", resp.error()));
  }
  // A body cut short (cap, broken connection) is used as far as it came; it
  // then fails to parse.
  if (resp->Status < 200 || resp->Status > 299) {
    // These two statuses slow later requests down; this one still fails below. Other failures
    // leave the pace as it was.
    if ((resp->Status == 429 || resp->Status == 503) && pace != nullptr)
      pace->Busy(resp->Header("Retry-After"));
    return base::Fail(base::Sprintf("Gemini API HTTP %d：%.300s", resp->Status, resp->Body));
  }

  auto candidates = decodeCandidates(resp->Body);
  if (!candidates) return base::Fail(base::Errorf("Gemini 回應解析失敗：%w", candidates.error()));

  // Points into `candidates`, which therefore has to outlive its use below.
  const std::string* answer = nullptr;
  if (!candidates->empty()) {
    const std::vector<Part>& parts = candidates->front();
    // Searched from the end, passing over thoughts and empty texts. Of a thought, "draft", "#
    // Page" and "", the answer is "# Page"; parts are not joined.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (it->Thought || it->Text.empty()) continue;
      answer = &it->Text;
      break;
    }
  }
  if (answer == nullptr) return base::Fail("Gemini 回應沒有可用文字（thought-only 或空回應）");

  std::string card = CleanGemmaCard(*answer, page);
  // Any level-one heading passes, even one that differs from the page name. A card opening with
  // "## " fails, as does an empty answer, which was cleaned to a lone line break.
  if (!card.starts_with("# "))
    return base::Fail(base::Sprintf("萃出內容不像卡片（未以 # 開頭）：%.120s", card));

  return card;
}

base::Result<std::string> WriteGemmaCard(const std::string& root, const std::string& rel_path,
                                         const std::string& card) {
  // Written below the root without following links and renamed into place:
  // a link planted at the card's path (or a link standing for system-dev)
  // must never make the model's text land outside the folder.
  std::string card_rel = std::string(kCardsDir) + "/" + PageNameOf(rel_path) + ".md";
  // Replace lets a new extraction overwrite the document's earlier card, since the path depends on
  // the page name alone.
  RETURN_IF_ERROR(platform::WriteBelow(platform::PathFromUtf8(root), card_rel, card, 0644,
                                       platform::WriteBelowMode::Replace));
  return card_rel;
}

}  // namespace collector
