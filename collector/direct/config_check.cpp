// What the loader tells a person about their config.json beyond its checks:
// which keys it does not know (a misspelt key is otherwise silently ignored
// and its default quietly applies).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>

#include "collector/base/strfmt.hpp"
#include "collector/direct/direct.hpp"

namespace collector {
namespace {

using nlohmann::json;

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
      if (d < best || (d == best && u.Nearest.empty() && d <= 2)) {
        best = d;
        u.Nearest = std::string(k);
      }
    }
    out.push_back(std::move(u));
  }
}

}  // namespace

std::vector<UnknownConfigKey> UnknownConfigKeys(const std::string& text) {
  std::vector<UnknownConfigKey> out;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  collectUnknown(doc, kConfigKeys, "", out);
  if (auto it = doc.find("accounts"); it != doc.end() && it->is_array()) {
    for (size_t i = 0; i < it->size(); ++i) {
      if ((*it)[i].is_object())
        collectUnknown((*it)[i], kAccountConfigKeys, base::Sprintf("accounts[%d].", i), out);
    }
  }
  return out;
}

std::string UnknownConfigKeysWarning(const std::vector<UnknownConfigKey>& keys) {
  if (keys.empty()) return "";
  std::string list;
  for (const UnknownConfigKey& k : keys) {
    if (!list.empty()) list += "、";
    list += k.Key;
    if (!k.Nearest.empty()) list += "（是不是 " + k.Nearest + "？）";
  }
  return "config 有不認得的欄位，已略過：" + list;
}

}  // namespace collector
