// Signing in to the knowledge base's portal and announcing the libraries
// that the watched folders fill, plus the account rules built on the
// portal's answer. Every error message here is meant for the user.
#pragma once

#include <string>

#include "collector/base/error.hpp"
#include "collector/cmd/ostrel-tray/config_store.hpp"

namespace tray {

struct DaemonConfig {
  std::string CypherUrl;
  std::string Namespace;
  std::string Library;
  std::string Extractor;
  std::string GeminiApiKey;
  std::string LlmModel;
  std::string Email;
  std::string InstanceName;
};

struct DaemonConfigResp {
  bool Success = false;
  DaemonConfig Config;
  std::string Error;
};

// The scheme and host of a URL as Go's url.Parse splits them; fails on
// text that is not a URL (control characters, a bad host or port, a
// missing scheme before "://").
struct ParsedURL {
  std::string Scheme;
  std::string Host;  // with its port; empty when the URL has no authority
};
base::Result<ParsedURL> ParseURL(const std::string& text);

// The portal's base address ("https://" + host) for what the user pasted.
base::Result<std::string> NormalizePortalURL(const std::string& pasted);
// Signs in; blocks for up to 20 seconds.
base::Result<DaemonConfigResp> FetchConfigByLogin(const std::string& pasted, const std::string& email,
                                                  const std::string& password);
// Announces every watched folder's library; blocks for up to 20 seconds.
base::Status RegisterLibraries(const std::string& pasted, const std::string& email,
                               const std::string& password, const TrayConfig& cfg);

std::string LibraryNameFor(const TrayConfig& cfg, const std::string& folder);
bool IsConnected(const TrayConfig& cfg);
// True when a new account was added, false when one was updated.
bool AddOrUpdateAccount(TrayConfig& cfg, const DaemonConfigResp& resp);
std::string ShortCypherHost(const std::string& url);
std::string AccountEngineLabel(const std::string& top_extractor, const AccountCfg& account);
std::string AccountDisplayName(const AccountCfg& account);

// The last element of a folder path (trailing separators ignored).
std::string FolderBaseName(const std::string& path);

}  // namespace tray
