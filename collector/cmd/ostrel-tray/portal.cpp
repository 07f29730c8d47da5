/*
 * Signs in to a knowledge base's portal, registers the libraries of the watched folders there, and
 * merges the portal's answer into the tray's configuration. A pasted address passes through
 * NormalizePortalURL before a request is made, so both requests go to the same host and scheme for
 * the same input. A successful sign-in returns a record that AddOrUpdateAccount stores in the
 * configuration it is given; writing that to disk is left to the caller. Accounts are told apart
 * by the host of their URL, as ShortCypherHost gives it, and the menu uses the same key.
 */
#include "collector/cmd/ostrel-tray/portal.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "collector/base/json.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/cmd/ostrel-tray/settings.hpp"
#include "collector/platform/http.hpp"

namespace tray {

namespace {

// Applies to one request, so a sign-in followed by a registration can block for twice as long.
constexpr auto kPortalTimeout = std::chrono::seconds(20);

// Windows paths separate elements with "\\" as well as "/" and may start with a drive.
constexpr bool kWindows = std::filesystem::path::preferred_separator == '\\';

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Characters Go accepts in a URL's host (non-ASCII bytes pass as well).
bool hostChar(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks the characters first, then the port. In "[::1]:8080" the last colon lies behind the
// bracket, so "8080" must be digits; in "[::1]" it lies inside, so there is no port to check. A
// colon with nothing after it passes as an empty port. An empty host returns early, before front()
// is reached.
bool validHost(const std::string& host) {
  for (unsigned char c : host) {
    if (!hostChar(c)) return false;
  }
  // A port, when present, is digits only.
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && bracket > colon)) return true;
  if (host.front() == '[' && bracket == std::string::npos) return false;
  if (host.front() != '[' && host.find(':') != colon) return false;  // bare IPv6 without brackets
  for (size_t i = colon + 1; i < host.size(); ++i) {
    if (!isDigit(host[i])) return false;
  }
  return true;
}

base::Error userError(const char* text) {
  return base::Error::New(text);
}

// Builds the body for both requests: a null `libraries` leaves the key out for the sign-in, while
// a list, even an empty one, writes an array.
std::string compactBody(const std::string& email, const std::string& password,
                        const std::vector<std::pair<std::string, std::string>>* libraries) {
  base::JsonWriter w(0);
  w.BeginObject();
  w.Field("email", base::TrimUnicodeSpace(email));
  if (libraries != nullptr) {
    w.Key("libraries").BeginArray();
    for (const auto& [name, display] : *libraries) {
      w.BeginObject().Field("name", name).Field("display_name", display).EndObject();
    }
    w.EndArray();
  }
  // Sent exactly as typed, unlike the email, because blanks can be part of a password.
  w.Field("password", password);
  w.EndObject();
  return w.Take();
}

// Fails only when the client gives no response; an HTTP error status comes back as a normal
// response, and the callers judge it.
base::Result<platform::HttpResponse> postJSON(const std::string& url, std::string body) {
  platform::HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kPortalTimeout));
  platform::HttpRequest req;
  req.Method = "POST";
  req.Url = url;
  req.Headers = {{"Content-Type", "application/json"}};
  req.Body = std::move(body);
  return client.Do(req);
}

// Decodes the sign-in answer as strictly as a typed decoder would: a value
// of another type than the record's is a failure.
std::optional<DaemonConfigResp> decodeResp(const std::string& body) {
  using Json = nlohmann::json;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, so it
  // has to be tested before any other use.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  DaemonConfigResp r;
  // A bare null gives the default record, as in a typed decoder. Success is false in it, so the
  // sign-in still ends in an error.
  if (j.is_null()) return r;
  if (!j.is_object()) return std::nullopt;
  // Returns whether the type is acceptable, not whether the key was found: an absent or null value
  // is fine and leaves `out` as it was.
  auto str = [](const Json& o, const char* key, std::string* out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.Success = it->get<bool>();
  }
  if (!str(j, "error", &r.Error)) return std::nullopt;
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    DaemonConfig& c = r.Config;
    if (!str(*it, "cypher_url", &c.CypherUrl) || !str(*it, "namespace", &c.Namespace) ||
        !str(*it, "library", &c.Library) || !str(*it, "extractor", &c.Extractor) ||
        !str(*it, "gemini_api_key", &c.GeminiApiKey) || !str(*it, "llm_model", &c.LlmModel) ||
        !str(*it, "email", &c.Email) || !str(*it, "instance_name", &c.InstanceName)) {
      return std::nullopt;
    }
  }
  return r;
}

// Removes a single slash, so a URL ending in "//" keeps one of them.
std::string trimTrailingSlashOnce(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Splits off the scheme, cuts the fragment and the query, then takes the authority up to the next
// slash and drops any user name before '@'. Text without "//" after the scheme is no error: it
// gives an empty Host, which callers must test for.
base::Result<ParsedURL> ParseURL(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return base::Fail("net/url: invalid control character in URL", base::ErrorKind::Parse);
  }
  ParsedURL u;
  std::string rest = text;
  // Scans for a scheme and stops at the first character that cannot belong to one. A digit, '+',
  // '-' or '.' may not come first. Note that "localhost:8080" has the form of a scheme, so it
  // gives Scheme "localhost" and an empty Host.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme", base::ErrorKind::Parse);
      u.Scheme = text.substr(0, i);
      rest = text.substr(i + 1);
    }
    break;
  }
  // Both cuts come before the authority is read; otherwise an '@' or ':' in a query that directly
  // follows the host would be taken for part of it. The fragment goes first because it may itself
  // contain a '?'.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  // Without a scheme, three slashes start a path and not an authority. With a scheme they mean an
  // empty authority, which leaves Host empty.
  if (rest.rfind("//", 0) == 0 && (!u.Scheme.empty() || rest.rfind("///", 0) != 0)) {
    std::string authority =
        rest.substr(2, rest.find('/', 2) == std::string::npos ? std::string::npos : rest.find('/', 2) - 2);
    // The last '@' ends the user part, so an '@' inside a password does not end up in the host.
    size_t at = authority.rfind('@');
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    if (!host.empty() && !validHost(host)) {
      return base::Fail(base::Sprintf("invalid host %q", host), base::ErrorKind::Parse);
    }
    u.Host = host;
  }
  return u;
}

base::Result<std::string> NormalizePortalURL(const std::string& pasted) {
  // Unicode white space, not only ASCII: a paste from a Chinese input method
  // or from mail carries U+3000 or U+00A0.
  std::string text(base::TrimUnicodeSpace(pasted));
  if (text.empty()) return std::unexpected(userError("請貼上你的知識庫網址"));
  // Has to happen before parsing: a pasted "host:8443" would otherwise be read as a scheme and
  // have no host.
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = ParseURL(text);
  if (!u || u->Host.empty())
    return std::unexpected(userError("網址看起來不太對，請從信裡或瀏覽器網址列複製整段"));
  std::string host = u->Host;
  const std::string web = WebHostPrefix();
  // Users copy the web UI's address, but the requests go to the executor. With the built-in
  // prefixes a host "app.x" becomes "executor.x"; other hosts stay as they are, and an empty web
  // prefix turns the swap off.
  if (!web.empty() && host.rfind(web, 0) == 0) host = ExecutorHostPrefix() + host.substr(web.size());
  // Path, query and the scheme that was typed are all dropped; PortalScheme alone decides between
  // http and https.
  return PortalScheme(host) + "://" + host;
}

// The answer is judged in a fixed order: no connection, a body that is not the expected JSON, a
// refused password, then the portal's own verdict. The body comes before the status, so a 401 with
// an HTML page is reported as a wrong address, not as a wrong password.
base::Result<DaemonConfigResp> FetchConfigByLogin(const std::string& pasted, const std::string& email,
                                                  const std::string& password) {
  ASSIGN_OR_RETURN(std::string base_url, NormalizePortalURL(pasted));
  auto resp = postJSON(base_url + "/portal/daemon/config", compactBody(email, password, nullptr));
  if (!resp) return std::unexpected(userError("連不上這個網址——請確認網址正確、網路正常"));
  std::optional<DaemonConfigResp> decoded = decodeResp(resp->Body);
  if (!decoded || resp->ReadError) {
    return std::unexpected(userError("這個網址不像是 Ostrel RAG 知識庫，請再確認一次"));
  }
  if (resp->Status == 401 || resp->Status == 403) {
    return std::unexpected(userError("帳號或密碼不對——用你在知識庫網站設定的那組"));
  }
  if (decoded->Success) return *decoded;
  // The portal's own message goes to the user unchanged; the general text below is for an answer
  // that gives no reason.
  if (!decoded->Error.empty()) return std::unexpected(base::Error::New(decoded->Error));
  return std::unexpected(userError("連線失敗，請稍後再試一次"));
}

// The address is checked before the folders are collected, so a bad one fails even when there is
// nothing to register.
base::Status RegisterLibraries(const std::string& pasted, const std::string& email,
                               const std::string& password, const TrayConfig& cfg) {
  ASSIGN_OR_RETURN(std::string base_url, NormalizePortalURL(pasted));
  std::vector<std::pair<std::string, std::string>> items;
  std::set<std::string> taken;
  for (const std::string& folder : cfg.Folders()) {
    std::string name = LibraryNameFor(cfg, folder);
    // Folders can share a library name; it is sent once, with the first such folder's base name as
    // display name. Folders without a name are left out.
    if (name.empty() || !taken.insert(name).second) continue;
    items.emplace_back(name, FolderBaseName(folder));
  }
  // Nothing to announce counts as success, and no request is sent.
  if (items.empty()) return {};
  ASSIGN_OR_RETURN(platform::HttpResponse resp,
                   postJSON(base_url + "/portal/daemon/libraries", compactBody(email, password, &items)));
  if (resp.Status >= 400) return base::Fail(base::Sprintf("庫登記回 HTTP %d", resp.Status));
  return {};
}

// Follows Go's filepath.Base: "/a/b/" gives "b", "/" and "//" give "/", and an empty path gives
// ".". On Windows the drive is removed first, so a bare "C:" also gives ".".
std::string FolderBaseName(const std::string& path) {
  std::string p = path;
  auto isSep = [](char c) { return c == '/' || (kWindows && c == '\\'); };
  if (kWindows && p.size() >= 2 && p[1] == ':' && isAlpha(p[0])) p = p.substr(2);
  while (p.size() > 1 && isSep(p.back())) p.pop_back();
  if (p.empty()) return ".";
  if (p.size() == 1 && isSep(p[0])) return std::string(1, p[0]);
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) --i;
  return p.substr(i);
}

std::string LibraryNameFor(const TrayConfig& cfg, const std::string& folder) {
  return collector::LibraryNameFor(cfg.Libraries, folder);
}

// Once there is an account, the top-level URL and namespace no longer count, and a single account
// with both values set is enough. Values of white space alone count as empty.
bool IsConnected(const TrayConfig& cfg) {
  auto has = [](const std::string& s) { return !base::TrimUnicodeSpace(s).empty(); };
  if (cfg.Accounts.empty()) return has(cfg.CypherURL) && has(cfg.Namespace);
  for (const AccountCfg& a : cfg.Accounts) {
    if (has(a.CypherURL) && has(a.Namespace)) return true;
  }
  return false;
}

// Updates the account whose URL has the same host as the answer's, or adds a new one. An update
// leaves the account's watched folders alone, so signing in again does not lose them.
bool AddOrUpdateAccount(TrayConfig& cfg, const DaemonConfigResp& resp) {
  const DaemonConfig& c = resp.Config;
  const std::string key = ShortCypherHost(c.CypherUrl);
  for (AccountCfg& a : cfg.Accounts) {
    if (ShortCypherHost(a.CypherURL) != key) continue;
    a.CypherURL = trimTrailingSlashOnce(std::string(base::TrimUnicodeSpace(c.CypherUrl)));
    a.Namespace = c.Namespace;
    a.Email = c.Email;
    // From here on an empty value in the answer means "not given" and keeps what is stored, while
    // the URL, namespace and email above are always replaced.
    if (!c.InstanceName.empty()) a.InstanceName = c.InstanceName;
    if (!c.Extractor.empty()) a.Extractor = c.Extractor;
    if (!c.GeminiApiKey.empty()) a.GeminiAPIKey = c.GeminiApiKey;
    if (!c.LlmModel.empty()) a.LLMModel = c.LlmModel;
    return false;
  }
  AccountCfg a;
  if (cfg.Accounts.empty()) {
    // Once an account exists the collector syncs only accounts' folders and
    // the menu lists only those: folders picked before the first sign-in
    // become this account's. The default folder was only a placeholder,
    // never picked, so it is dropped rather than synced unseen.
    for (const std::string& f : cfg.LegacyFolders()) {
      if (f != DefaultWatchFolder()) a.WatchFolders.push_back(f);
    }
    // Cleared only after the loop has taken the folders over; they now belong to the account and
    // must not be listed in two places.
    cfg.WatchFolder.clear();
    cfg.WatchFolders.clear();
  }
  a.InstanceName = c.InstanceName;
  a.Email = c.Email;
  a.CypherURL = trimTrailingSlashOnce(std::string(base::TrimUnicodeSpace(c.CypherUrl)));
  a.Namespace = c.Namespace;
  a.APIKey = c.Namespace;
  a.Extractor = c.Extractor;
  a.GeminiAPIKey = c.GeminiApiKey;
  a.LLMModel = c.LlmModel;
  cfg.Accounts.push_back(std::move(a));
  // A manifest path that is already configured is kept, as the collector's status file is located
  // from it.
  if (cfg.Manifest.empty()) cfg.Manifest = DefaultManifestPath();
  return true;
}

// Gives the host with its port, so URLs that differ only in scheme or path count as the same
// account. Text without a usable host is returned trimmed, which still makes it a key of its own.
// Letter case is not evened out.
std::string ShortCypherHost(const std::string& url) {
  std::string t(base::TrimUnicodeSpace(url));
  if (t.empty()) return "";
  auto u = ParseURL(t);
  if (!u || u->Host.empty()) return t;
  return u->Host;
}

// The account's own extractor wins over the general one; a name that is not known here gives no
// label.
std::string AccountEngineLabel(const std::string& top_extractor, const AccountCfg& account) {
  std::string e(base::TrimUnicodeSpace(account.Extractor));
  if (e.empty()) e = std::string(base::TrimUnicodeSpace(top_extractor));
  if (e == "gemma") return " · Gemini";
  if (e == "claude") return " · Claude";
  return "";
}

// Takes the first that is not blank: the instance name, the email, then the host.
std::string AccountDisplayName(const AccountCfg& account) {
  if (std::string n(base::TrimUnicodeSpace(account.InstanceName)); !n.empty()) return n;
  if (std::string e(base::TrimUnicodeSpace(account.Email)); !e.empty()) return e;
  return ShortCypherHost(account.CypherURL);
}

}  // namespace tray
