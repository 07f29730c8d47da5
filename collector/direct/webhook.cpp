// The per-account record: an account's settings laid over the shared ones.
#include "collector/direct/direct.hpp"

namespace collector {

// Starts from a full copy, so a shared setting not named below carries over unchanged.
DirectConfig DirectConfig::MakeAccountSubConfig(const AccountConfig& a) const {
  DirectConfig sub = *this;
  sub.Accounts.clear();
  sub.CypherURL = a.CypherURL;
  // One slash is dropped: "host/" becomes "host", "host//" becomes "host/".
  if (!sub.CypherURL.empty() && sub.CypherURL.back() == '/') sub.CypherURL.pop_back();
  sub.Namespace = a.Namespace;
  // An account without a key of its own sends its namespace as the key.
  sub.APIKey = a.APIKey.empty() ? a.Namespace : a.APIKey;
  sub.Email = a.Email;
  sub.InstanceName = a.InstanceName;
  // Otherwise the shared folder would stay beside the account's own.
  sub.WatchFolder.clear();
  sub.WatchFolders = a.WatchFolders;
  sub.Libraries = a.Libraries;
  if (sub.Library.empty()) sub.Library = kDefaultLibrary;
  sub.Extractor = InheritedSetting(a.Extractor, Extractor);
  sub.GeminiAPIKey = InheritedSetting(a.GeminiAPIKey, GeminiAPIKey);
  sub.LLMModel = InheritedSetting(a.LLMModel, LLMModel);
  return sub;
}

}  // namespace collector
