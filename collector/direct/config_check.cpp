// What the loader tells a person about their config.json beyond its checks:
// where a syntax error is, and which keys it does not know (a misspelt key
// is otherwise silently ignored and its default quietly applies).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/direct/direct.hpp"

namespace collector {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 21> kTopKeys = {"accounts",          "watch_folder",
                                                       "watch_folders",     "manifest",
                                                       "cypher_url",        "namespace",
                                                       "api_key",           "email",
                                                       "instance_name",     "library",
                                                       "libraries",         "ingest_workflow",
                                                       "removed_workflow",  "extractor",
                                                       "claude_bin",        "gemini_api_key",
                                                       "llm_model",         "card_ingest_workflow",
                                                       "poll_interval_sec", "max_removed_ratio",
                                                       "extract_workers"};
constexpr std::array<std::string_view, 10> kAccountKeys = {
    "instance_name", "email",     "cypher_url", "namespace",      "api_key",
    "watch_folders", "libraries", "extractor",  "gemini_api_key", "llm_model"};

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

template <size_t N>
void collectUnknown(const json& obj, const std::array<std::string_view, N>& known, const std::string& prefix,
                    std::vector<UnknownConfigKey>& out) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    UnknownConfigKey u{prefix + key, ""};
    // A near miss is a typo: at most a quarter of the key's letters differ.
    size_t best = key.size() / 4 + 1;
    for (std::string_view k : known) {
      size_t d = editDistance(key, k);
      if (d < best || (d == best && u.nearest.empty() && d <= 2)) {
        best = d;
        u.nearest = std::string(k);
      }
    }
    out.push_back(std::move(u));
  }
}

// Records where the parser stopped.
struct SyntaxProbe : nlohmann::json_sax<json> {
  size_t at = 0;  // bytes read when the parser gave up
  bool failed = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    at = position;
    return false;
  }
};

}  // namespace

std::vector<UnknownConfigKey> UnknownConfigKeys(const std::string& text) {
  std::vector<UnknownConfigKey> out;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  collectUnknown(doc, kTopKeys, "", out);
  if (auto it = doc.find("accounts"); it != doc.end() && it->is_array()) {
    for (size_t i = 0; i < it->size(); ++i) {
      if ((*it)[i].is_object())
        collectUnknown((*it)[i], kAccountKeys, base::Sprintf("accounts[%d].", i), out);
    }
  }
  return out;
}

std::string UnknownConfigKeysWarning(const std::vector<UnknownConfigKey>& keys) {
  if (keys.empty()) return "";
  std::string list;
  for (const UnknownConfigKey& k : keys) {
    if (!list.empty()) list += "、";
    list += k.key;
    if (!k.nearest.empty()) list += "（是不是 " + k.nearest + "？）";
  }
  return "config 有不認得的欄位，已略過：" + list;
}

std::optional<std::pair<int64_t, int64_t>> JsonSyntaxErrorAt(const std::string& text) {
  SyntaxProbe probe;
  json::sax_parse(text, &probe, json::input_format_t::json, true);
  if (!probe.failed) return std::nullopt;
  // The parser stops on the last character of the token it could not take.
  size_t at = std::min(probe.at > 0 ? probe.at - 1 : 0, text.size());
  int64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const int64_t column =
      static_cast<int64_t>(base::RuneCount(std::string_view(text).substr(line_start, at - line_start))) + 1;
  return std::make_pair(line, column);
}

}  // namespace collector
