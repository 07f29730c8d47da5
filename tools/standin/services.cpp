// The outside services: knowledge-base webhooks and /health, the Gemini
// generateContent call, the R2 object endpoints, the trigger webhook and the
// portal. Every request to them is logged and may meet an injected fault.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string_view>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "collector/base/json.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/time.hpp"
#include "collector/base/utf8.hpp"
#include "tools/standin/app.hpp"
#include "tools/standin/card.hpp"

namespace standin {

// Injected is built from Opts, not from the moved-from parameter. Members are initialized in
// declaration order, so Opts must stay declared ahead of Injected.
App::App(Options o) : Opts(std::move(o)), Injected(Opts.Faults, Opts.Seed) {
  // Requests read the version and the style from Store, not from Opts; these two calls only set
  // the starting values.
  Store.SetBundleVersion(Opts.BundleVersion);
  Store.SetGeminiStyle(Opts.GeminiStyle);
  GeminiKeys.insert(Opts.GeminiKeys.begin(), Opts.GeminiKeys.end());
  for (const AccountSpec& a : Opts.Accounts) {
    // An empty key must stay out of the set. It would make the set non-empty, which ends the mode
    // where any non-empty key is accepted, and would let a request without a key match.
    if (!a.GeminiApiKey.empty()) GeminiKeys.insert(a.GeminiApiKey);
  }
}

std::string App::BaseURL(int port) const {
  return base::Sprintf("http://127.0.0.1:%d", port);
}

std::string App::CypherURL(size_t account) const {
  const AccountSpec& a = Opts.Accounts[account];
  return a.CypherUrl.empty() ? BaseURL(AccountPorts[account]) : a.CypherUrl;
}

// Returns an index into Opts.Accounts, or -1 for a namespace without an account, which
// serveWebhook does not treat as an error.
int App::AccountByNamespace(const std::string& ns) const {
  for (size_t i = 0; i < Opts.Accounts.size(); ++i) {
    if (Opts.Accounts[i].Ns == ns) return static_cast<int>(i);
  }
  return -1;
}

int App::AccountByEmail(const std::string& email) const {
  for (size_t i = 0; i < Opts.Accounts.size(); ++i) {
    // Accounts without a portal login have an empty e-mail and an empty password. Skipping them
    // keeps a login with two empty texts from matching one.
    if (!Opts.Accounts[i].Email.empty() && Opts.Accounts[i].Email == email) return static_cast<int>(i);
  }
  return -1;
}

int App::AccountOwningPort(int port) const {
  for (size_t i = 0; i < Opts.Accounts.size(); ++i) {
    // Accounts that share the main port own no listener, so a request there gives -1. The
    // comparison uses AccountPorts because the configured port may be 0, a request for a free one.
    if (Opts.Accounts[i].Port != -1 && AccountPorts[i] == port) return static_cast<int>(i);
  }
  return -1;
}

// Needs MainPort and AccountPorts to hold the real ports, so it belongs after the listeners are
// bound. Portal passwords and Gemini keys are not part of the output.
std::string App::InfoJson() const {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Field("port", MainPort);
  w.Field("base_url", BaseURL(MainPort));
  w.Key("accounts").BeginArray();
  for (size_t i = 0; i < Opts.Accounts.size(); ++i) {
    const AccountSpec& a = Opts.Accounts[i];
    w.BeginObject();
    w.Field("namespace", a.Ns);
    w.Field("api_key", a.ApiKey);
    w.Field("email", a.Email);
    w.Field("instance_name", a.InstanceName);
    w.Field("port", AccountPorts[i]);
    w.Field("cypher_url", CypherURL(i));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// Returning void lets the handlers end early with return SendJson(...).
void SendJson(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}

namespace {

using httplib::Request;
using httplib::Response;

// Standard base64 with padding: the two bytes "Ma" leave a remainder of 2 and become "TWE=". The
// uint8_t casts matter because a char of 0x80 or more may be negative and would spill ones into
// the higher bits.
std::string base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (left == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Takes the query from the raw target, since req.path no longer has it. The text is not decoded,
// and a target without '?' gives an empty string.
std::string queryOf(const Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// Only these headers reach the log. One that the request lacks is left out rather than written as
// empty.
const char* const kLoggedHeaders[] = {"host",           "content-type",  "content-length", "x-ostrel-api-key",
                                      "x-goog-api-key", "authorization", "range"};

// Builds one log record. A status of 0 stands for a connection that was dropped on purpose, and an
// empty fault text leaves the field out.
std::string recordJson(const App& app, int64_t seq, const std::string& service, const Request& req,
                       int status, const std::string& fault) {
  base::JsonWriter w(0);
  w.BeginObject();
  w.Field("seq", seq);
  w.Field("time", base::NowRFC3339());
  w.Field("port", req.local_port);
  w.Field("service", service);
  w.Field("method", req.method);
  w.Field("path", req.path);
  w.Field("query", queryOf(req));
  w.Key("headers").BeginObject();
  for (const char* name : kLoggedHeaders) {
    if (req.has_header(name)) w.Field(name, req.get_header_value(name));
  }
  w.EndObject();
  // ParseOptions refuses a negative limit, which this cast would turn into a huge one. With a
  // limit of 10, a body of 25 bytes is logged as its first 10, with body_size 25 and
  // body_truncated true.
  const size_t max = static_cast<size_t>(app.Opts.LogBodyMax);
  std::string_view body = req.body;
  bool truncated = body.size() > max;
  if (truncated) body = body.substr(0, max);
  if (base::IsValidUTF8(body)) {
    w.Field("body", body);
  } else {
    // A cut may split a character; binary bodies are kept exactly as base64.
    w.Field("body_base64", base64(body));
  }
  w.Field("body_size", static_cast<int64_t>(req.body.size()));
  if (truncated) w.Field("body_truncated", true);
  w.Field("status", status);
  w.StringOmitEmpty("fault", fault);
  w.EndObject();
  return w.Take();
}

// Ends the request's connection after sending `partial` (possibly nothing).
// httplib does not hand out the socket, so find it by its two ends; once it
// is shut down, httplib's own write fails and it closes the socket as usual.
bool dropConnection(const Request& req, std::string_view partial) {
  // sysconf can return -1 or a very large limit; the cap keeps the scan short. A socket numbered
  // at or above the cap is not found and the function returns false.
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = 0; fd < max_fd; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    // Unused descriptors and plain files fail here, and listening sockets fail the next call
    // because they have no peer.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
    // The ports in the socket address are in network byte order, those in the request are not.
    // Both ends have to match, since all connections of one listener share the local port.
    if (ntohs(l->sin_port) != req.local_port || ntohs(p->sin_port) != req.remote_port) continue;
    if (partial.empty()) {
      linger no_linger{1, 0};  // close with a reset, not an orderly end
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof(no_linger));
    } else {
      // MSG_NOSIGNAL turns a client that has already left into an error return instead of a
      // SIGPIPE, which by default ends the process. The result does not matter because the
      // connection ends either way.
      std::ignore = send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    }
    // Shut down but not closed: httplib still owns the descriptor. Closing it here would free the
    // number for a new connection, which httplib would then close by mistake.
    shutdown(fd, SHUT_RDWR);
    return true;
  }
  return false;
}

// A prefix match, so "application/json; charset=utf-8" passes. The comparison is case-sensitive,
// and a request without the header is refused.
bool isJsonContentType(const Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  return ct.rfind("application/json", 0) == 0;
}

// Reads the named string fields of a JSON object body; false when the body
// is not an object or a field is missing or not a text.
bool readStrings(const nlohmann::json& j,
                 std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Malformed JSON ends up here as well: the callers parse without exceptions, and the discarded
  // value they then hold is not an object.
  if (!j.is_object()) return false;
  // Fields are stored as they are found, so a false result can leave the earlier ones filled in.
  // Empty texts are accepted, null is not, and members that were not asked for are ignored.
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

// Error body of the webhooks, the trigger and unknown paths. Gemini, R2 and the portal each have
// their own shape.
std::string errorJson(const std::string& message) {
  base::JsonWriter w(0);
  w.BeginObject().Field("ok", false).Field("error", message).EndObject();
  return w.Take();
}

// ---- knowledge base ------------------------------------------------------

void serveWebhook(App& app, const Request& req, Response& res, int64_t seq, const std::string& ns,
                  const std::string& workflow) {
  // Checks run from method to key to content type and only then to the workflow, so a wrong key
  // gets 401 even when the workflow does not exist.
  if (req.method != "POST") return SendJson(res, 405, errorJson("method not allowed"));
  int account = app.AccountByNamespace(ns);
  // A namespace without an account still works, with its own name as the key: a post to namespace
  // demo then needs the key demo.
  const std::string expected = account >= 0 ? app.Opts.Accounts[account].ApiKey : ns;
  if (!req.has_header("X-Ostrel-API-Key") || req.get_header_value("X-Ostrel-API-Key") != expected) {
    return SendJson(res, 401, errorJson("invalid api key"));
  }
  if (!isJsonContentType(req)) return SendJson(res, 415, errorJson("content type must be application/json"));
  // The last argument turns exceptions off; bad input gives a discarded value, which readStrings
  // refuses.
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
  Page page;
  page.Workflow = workflow;
  page.Seq = seq;
  std::string page_name;
  base::JsonWriter w(0);
  // The reply is begun before the outcome is known. The error paths simply abandon this writer,
  // while the successful branches share the closing part below.
  w.BeginObject().Field("ok", true).Field("namespace", ns).Field("workflow", workflow);
  // The workflow names come from the options, hence comparisons at run time. If two options carry
  // the same name, the earlier branch takes the request.
  if (workflow == app.Opts.CardWorkflow) {
    if (!readStrings(j, {{"page_name", &page_name},
                         {"path", &page.Path},
                         {"card_content", &page.Content},
                         {"library", &page.Library}})) {
      return SendJson(res, 400, errorJson("card body needs page_name, path, card_content and library texts"));
    }
    page.Kind = "card";
    // A card with a bad shape is still stored and answered with 200; the result is only recorded
    // on the page.
    page.ShapeOk = HasCardShape(page.Content);
    app.Store.PutPage(ns, page_name, page);
  } else if (workflow == app.Opts.TextWorkflow) {
    if (!readStrings(j, {{"page_name", &page_name},
                         {"path", &page.Path},
                         {"content", &page.Content},
                         {"library", &page.Library}})) {
      return SendJson(res, 400, errorJson("text body needs page_name, path, content and library texts"));
    }
    page.Kind = "text";
    app.Store.PutPage(ns, page_name, page);
  } else if (workflow == app.Opts.TakedownWorkflow) {
    std::string path;
    if (!readStrings(j, {{"page_name", &page_name}, {"path", &path}})) {
      return SendJson(res, 400, errorJson("take-down body needs page_name and path texts"));
    }
    // Removing a page that is not there also succeeds with 200, and only the removed field tells
    // the two cases apart.
    bool existed = app.Store.RemovePage(ns, page_name, path, seq);
    w.Field("removed", existed);
  } else {
    return SendJson(res, 404, errorJson("no such workflow: " + workflow));
  }
  w.Field("page_name", page_name).EndObject();
  SendJson(res, 200, w.Take());
}

// An account on its own listener may report its own version; everything else, including accounts
// on the main port, reports the one held in Store.
void serveHealth(App& app, const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return SendJson(res, 405, errorJson("method not allowed"));
  std::string version = app.Store.BundleVersion();
  int account = app.AccountOwningPort(req.local_port);
  if (account >= 0 && !app.Opts.Accounts[account].BundleVersion.empty()) {
    version = app.Opts.Accounts[account].BundleVersion;
  }
  base::JsonWriter w(0);
  w.BeginObject().Field("status", "ok").Field("bundle_version", version).EndObject();
  SendJson(res, 200, w.Take());
}

// ---- Gemini ---------------------------------------------------------------

std::string googleError(int code, const std::string& status, const std::string& message) {
  base::JsonWriter w(0);
  w.BeginObject().Key("error").BeginObject();
  w.Field("code", code).Field("message", message).Field("status", status);
  w.EndObject().EndObject();
  return w.Take();
}

void serveGemini(App& app, const Request& req, Response& res, const std::string& model) {
  if (req.method != "POST") return SendJson(res, 405, googleError(405, "METHOD_NOT_ALLOWED", "use POST"));
  std::string key = req.get_header_value("x-goog-api-key");
  // With no keys configured any non-empty key will do; otherwise it must be in the set. A missing
  // header reads as an empty key and fails in the first mode.
  bool key_ok = app.GeminiKeys.empty() ? !key.empty() : app.GeminiKeys.contains(key);
  if (!key_ok) {
    return SendJson(res, 401,
                    googleError(401, "UNAUTHENTICATED", "API key not valid. Please pass a valid API key."));
  }
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
  std::string prompt;
  // The order of the tests matters: each one makes the next index valid, because indexing a JSON
  // value of the wrong type throws. Only the first part of the first content is read as the
  // prompt.
  bool shape_ok = j.is_object() && j.contains("contents") && j["contents"].is_array() &&
                  !j["contents"].empty() && j["contents"][0].is_object() &&
                  j["contents"][0].contains("parts") && j["contents"][0]["parts"].is_array() &&
                  !j["contents"][0]["parts"].empty() &&
                  readStrings(j["contents"][0]["parts"][0], {{"text", &prompt}});
  if (!shape_ok) {
    return SendJson(res, 400, googleError(400, "INVALID_ARGUMENT", "Invalid JSON payload received."));
  }
  PromptParts parts = SplitPrompt(prompt);
  // The card is built for every style, since the token counts below use it even when the answer
  // does not contain it.
  std::string card = BuildCard(parts);
  std::string style = app.Store.GeminiStyle();

  base::JsonWriter w(0);
  w.BeginObject().Key("candidates").BeginArray().BeginObject();
  w.Key("content").BeginObject().Key("parts").BeginArray();
  // Thought parts come ahead of the answer. For thought-only nothing follows, so a client that
  // skips thoughts is left without any text.
  if (style == "thought" || style == "thought-only") {
    w.BeginObject().Field("text", "先讀原稿，再照格式整理。").Field("thought", true).EndObject();
  }
  if (style == "plain" || style == "thought") {
    w.BeginObject().Field("text", card).EndObject();
  } else if (style == "preamble") {
    w.BeginObject().Field("text", "好的，以下是依原稿整理的知識卡：\n\n" + card).EndObject();
  } else if (style == "control") {
    // A model that lets control characters into its answer.
    std::string dirty = card;
    // The explicit length of 25 bytes is needed because the text contains a zero byte, where a
    // plain C string would end. It must be updated along with the text. Inserting after the first
    // newline leaves the card's first line intact; without a newline, find returns npos, npos + 1
    // is 0, and the text goes to the front.
    dirty.insert(dirty.find('\n') + 1, std::string("\x1b[31m\x07控制\x01字元\x00\x1b[0m\n", 25));
    w.BeginObject().Field("text", dirty).EndObject();
  } else if (style == "not-card") {
    w.BeginObject().Field("text", "抱歉，這份原稿我無法整理。").EndObject();
  }
  w.EndArray().Field("role", "model").EndObject();
  w.Field("finishReason", "STOP").Field("index", 0);
  w.EndObject().EndArray();
  // Characters stand in for tokens here: a prompt of 1200 characters and a card of 300 give a
  // total of 1500.
  const int64_t prompt_tokens = static_cast<int64_t>(base::RuneCount(prompt));
  const int64_t card_tokens = static_cast<int64_t>(base::RuneCount(card));
  w.Key("usageMetadata").BeginObject();
  w.Field("promptTokenCount", prompt_tokens).Field("candidatesTokenCount", card_tokens);
  w.Field("totalTokenCount", prompt_tokens + card_tokens);
  w.EndObject();
  w.Field("modelVersion", model);
  w.EndObject();
  SendJson(res, 200, w.Take());
}

// ---- R2 -------------------------------------------------------------------

std::string cloudflareReply(bool success, int code, const std::string& message,
                            const std::string& result_json) {
  // On success the errors list stays empty and code and message are ignored. result_json is
  // inserted unquoted, so it must already be valid JSON; an empty text becomes null.
  base::JsonWriter w(0);
  w.BeginObject().Field("success", success).Key("errors").BeginArray();
  if (!success) w.BeginObject().Field("code", code).Field("message", message).EndObject();
  w.EndArray().Key("messages").BeginArray().EndArray();
  w.Key("result");
  if (result_json.empty())
    w.Null();
  else
    w.Raw(result_json);
  w.EndObject();
  return w.Take();
}

// Stores and returns objects under account, bucket and key. *logged_status is set only for reads
// that find their object; in the other cases it keeps its 0 and the caller logs res.status.
void serveR2(App& app, const Request& req, Response& res, const std::string& account,
             const std::string& bucket, const std::string& key, int* logged_status) {
  const std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // Without the exact "Bearer " prefix the token is empty, and an empty token is refused whether
  // or not a particular one is configured.
  std::string token = auth.rfind(prefix, 0) == 0 ? auth.substr(prefix.size()) : "";
  bool token_ok = app.Opts.R2Token.empty() ? !token.empty() : token == app.Opts.R2Token;
  if (!token_ok) return SendJson(res, 401, cloudflareReply(false, 10000, "Authentication error", ""));

  if (req.method == "GET" || req.method == "HEAD") {
    ObjectInfo info;
    std::optional<std::string> bytes = app.Store.GetObject(account, bucket, key, &info);
    if (!bytes)
      return SendJson(res, 404, cloudflareReply(false, 10007, "The specified key does not exist.", ""));
    std::string type = info.ContentType.empty() ? "application/octet-stream" : info.ContentType;
    // httplib serves the Range itself (206 with Content-Range, 416 when it
    // cannot be met) as long as the status is left unset; *logged_status is
    // what it will send. An empty object has no byte to give, so it is
    // answered whole.
    *logged_status = 200;
    if (bytes->empty()) {
      res.status = 200;
    } else if (req.ranges.size() == 1) {
      auto [first, last] = req.ranges.front();
      // A negative first means a suffix range, where last is the number of bytes wanted from the
      // end. For an object of 50 bytes, a range from 40 is logged as 206, one from 100 as 416, and
      // the last 5 bytes as 206.
      bool satisfiable = first < 0 ? last > 0 : first < static_cast<ssize_t>(bytes->size());
      *logged_status = satisfiable ? 206 : 416;
    } else if (!req.ranges.empty()) {
      *logged_status = 206;
    }
    res.set_content(*bytes, type);
    return;
  }
  if (req.method == "PUT") {
    ObjectInfo info{account, bucket, key, static_cast<int64_t>(req.body.size()),
                    req.get_header_value("Content-Type")};
    // The store's own message is passed on in the 500 answer, so the client does not take the
    // object as saved.
    if (auto st = app.Store.PutObject(info, req.body); !st) {
      return SendJson(res, 500, cloudflareReply(false, 10001, st.error().Message(), ""));
    }
    base::JsonWriter r(0);
    r.BeginObject().Field("key", key).Field("size", info.Size).EndObject();
    return SendJson(res, 200, cloudflareReply(true, 0, "", r.Take()));
  }
  // Reached by the remaining methods, such as DELETE, and only with an accepted token.
  SendJson(res, 405, cloudflareReply(false, 10000, "method not allowed", ""));
}

// ---- trigger ----------------------------------------------------------------

void serveTrigger(App& app, const Request& req, Response& res, int64_t seq) {
  if (req.method != "POST") return SendJson(res, 405, errorJson("method not allowed"));
  if (!isJsonContentType(req)) return SendJson(res, 415, errorJson("content type must be application/json"));
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
  if (!j.is_object()) return SendJson(res, 400, errorJson("body must be a JSON object"));
  // Keeps the body as received, not the parsed form, so later readers see exactly what was sent.
  app.Store.AddTrigger({seq, req.path, req.body});
  // A missing events member, or one that is not a list, counts as 0 and does not make the request
  // fail.
  int64_t events =
      j.contains("events") && j["events"].is_array() ? static_cast<int64_t>(j["events"].size()) : 0;
  base::JsonWriter w(0);
  w.BeginObject().Field("ok", true).Field("events", events).EndObject();
  SendJson(res, 200, w.Take());
}

// ---- portal ---------------------------------------------------------------

std::string portalError(const std::string& message) {
  base::JsonWriter w(0);
  w.BeginObject().Field("success", false).Field("error", message).EndObject();
  return w.Take();
}

// The account whose e-mail address and password the body carries, or -1.
int portalLogin(App& app, const nlohmann::json& j) {
  std::string email, password;
  if (!readStrings(j, {{"email", &email}, {"password", &password}})) return -1;
  int account = app.AccountByEmail(email);
  // An unknown address and a wrong password give the same result, so the answer does not tell
  // which one it was.
  if (account < 0 || app.Opts.Accounts[account].Password != password) return -1;
  return account;
}

// serveService passes only "config" or "libraries" as what, so everything after the config block
// handles libraries. Both need a valid login in the body.
void servePortal(App& app, const Request& req, Response& res, const std::string& what) {
  if (req.method != "POST") return SendJson(res, 405, portalError("method not allowed"));
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
  if (!j.is_object()) return SendJson(res, 400, portalError("body must be a JSON object"));
  int account = portalLogin(app, j);
  if (account < 0) return SendJson(res, 401, portalError("帳號或密碼錯誤"));
  const AccountSpec& a = app.Opts.Accounts[account];

  if (what == "config") {
    // A configured portal error is sent with status 200, so a client has to look at the success
    // field. It affects config only; libraries can still be registered.
    if (a.HasPortalError) return SendJson(res, 200, portalError(a.PortalError));
    base::JsonWriter w(0);
    w.BeginObject().Field("success", true).Key("config").BeginObject();
    w.Field("cypher_url", app.CypherURL(account));
    w.Field("namespace", a.Ns);
    w.Field("library", "kb");
    w.Field("extractor", a.Extractor);
    w.Field("gemini_api_key", a.GeminiApiKey);
    w.Field("llm_model", a.LlmModel);
    w.Field("email", a.Email);
    w.Field("instance_name", a.InstanceName);
    w.EndObject().EndObject();
    return SendJson(res, 200, w.Take());
  }

  // The items are collected before anything is stored, so one bad entry rejects the whole request
  // and leaves the registered libraries as they were. An empty list is valid.
  std::vector<LibraryItem> items;
  if (!j.contains("libraries") || !j["libraries"].is_array()) {
    return SendJson(res, 400, portalError("libraries must be a list"));
  }
  for (const auto& item : j["libraries"]) {
    LibraryItem lib;
    if (!readStrings(item, {{"name", &lib.Name}, {"display_name", &lib.DisplayName}})) {
      return SendJson(res, 400, portalError("each library needs name and display_name texts"));
    }
    items.push_back(lib);
  }
  // Counted before the list is moved into the store, after which its size can no longer be relied
  // on.
  int64_t count = static_cast<int64_t>(items.size());
  app.Store.SetLibraries(a.Email, std::move(items));
  base::JsonWriter w(0);
  w.BeginObject().Field("success", true).Field("registered", count).EndObject();
  SendJson(res, 200, w.Take());
}

// ---- dispatch -------------------------------------------------------------

const std::regex kR2Path(R"(^.*/accounts/([^/]+)/r2/buckets/([^/]+)/objects/(.+)$)");
// The leading .* allows any path prefix in front, while each [^/]+ takes exactly one segment: the
// namespace, then the workflow.
const std::regex kWebhookPath(R"(^.*/webhooks/named/([^/]+)/([^/]+)/trigger$)");
const std::regex kGeminiPath(R"(^.*/v1beta/models/([^/]+):generateContent$)");
const std::regex kHealthPath(R"(^.*/health$)");
// Tied to the start of the path, unlike the other patterns. /trigger and /trigger/x match,
// /triggers and /x/trigger do not.
const std::regex kTriggerPath(R"(^/trigger(/.*)?$)");

// Picks a handler by path without running it, draws a fault, and lets the fault decide whether,
// when and how the handler runs. Each request ends with one log record, whichever way it goes.
void serveService(App& app, const Request& req, Response& res) {
  // Taken before any delay, so the numbers follow the order in which requests got here, while
  // records are added as requests finish.
  const int64_t seq = app.Store.NextSeq();
  std::smatch m;
  std::string service = "unknown";
  std::string workflow;
  int logged_status = 0;  // set by handlers whose status httplib decides later
  std::function<void()> serve = [&] { SendJson(res, 404, errorJson("no such endpoint")); };

  // The object pattern is tried first because a key may contain slashes and end in anything: an
  // object named logs/health would otherwise also fit the health pattern.
  if (std::regex_match(req.path, m, kR2Path)) {
    service = "r2";
    // The matched parts are copied into the closure because m is shared by all the branches and
    // only points into req.path.
    serve = [&, a = m[1].str(), b = m[2].str(), k = m[3].str()] {
      serveR2(app, req, res, a, b, k, &logged_status);
    };
  } else if (std::regex_match(req.path, m, kWebhookPath)) {
    service = "kb";
    workflow = m[2].str();
    serve = [&, ns = m[1].str(), wf = m[2].str()] { serveWebhook(app, req, res, seq, ns, wf); };
  } else if (std::regex_match(req.path, m, kGeminiPath)) {
    service = "gemini";
    serve = [&, model = m[1].str()] { serveGemini(app, req, res, model); };
  } else if (req.path == "/portal/daemon/config" || req.path == "/portal/daemon/libraries") {
    service = "portal";
    serve = [&, what = req.path.substr(req.path.rfind('/') + 1)] { servePortal(app, req, res, what); };
  } else if (std::regex_match(req.path, kTriggerPath)) {
    service = "trigger";
    serve = [&] { serveTrigger(app, req, res, seq); };
  } else if (std::regex_match(req.path, kHealthPath)) {
    service = "health";
    serve = [&] { serveHealth(app, req, res); };
  }

  // Unknown paths skip the draw and get their plain 404. The workflow is empty for all services
  // but the knowledge base.
  Fault fault = service == "unknown" ? Fault{} : app.Injected.Draw(service, workflow);
  switch (fault.Kind) {
    case Fault::Kind::None:
      serve();
      break;
    case Fault::Kind::Delay:
      // Sleeps before the handler runs, so the request also takes effect late, not only its
      // answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(fault.DelayMs));
      serve();
      break;
    case Fault::Kind::Trickle: {
      // Handled as usual; the answer's body then comes one byte at a time.
      serve();
      // httplib calls the provider after this function has returned, so the body is held by a
      // shared pointer that the lambda copies. A reference to a local would dangle.
      auto body = std::make_shared<std::string>(res.body);
      const std::string type = res.get_header_value("Content-Type");
      const int pause = fault.DelayMs;
      res.body.clear();
      res.set_content_provider(body->size(), type.empty() ? "application/json" : type,
                               [body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The pause comes before each byte, so a body of 200 bytes with a
                                 // pause of 10 ms takes about two seconds.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                 return sink.write(body->data() + offset, 1);
                               });
      break;
    }
    case Fault::Kind::Status:
      // The handler is not called, so an injected status leaves the store unchanged: a take-down
      // that meets it removes nothing.
      res.status = fault.Status;
      // As a busy service says when to come back.
      if (fault.Status == 429 || fault.Status == 503)
        res.set_header("Retry-After", std::to_string(fault.RetryAfterSec));
      res.set_content(base::Sprintf("standin: injected fault (HTTP %d)\n", fault.Status), "text/plain");
      break;
    case Fault::Kind::Reset:
    case Fault::Kind::Truncate: {
      // A truncated answer promises a body it never finishes; clients do
      // not retry that, while some retry a silent close on a reused
      // connection.
      // A truncated answer comes from a server that did the work and lost
      // the connection while answering: the request takes effect first, so
      // a client that trusts the status it saw is not misled. A reset loses
      // the request before it is handled.
      std::string partial;
      // Only half of the body is sent, under a length that is 64 bytes too large. A body of 100
      // bytes is announced as 164 and cut after 50, and even an empty body is left incomplete.
      if (fault.Kind == Fault::Kind::Truncate) {
        serve();
        partial =
            base::Sprintf("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n",
                          res.status, res.body.size() + 64) +
            res.body.substr(0, res.body.size() / 2);
      }
      // Recorded before the connection is cut, so the entry is already there when the client
      // notices the loss. The early return below keeps the request from being recorded twice.
      app.Store.AddRequest({seq, service, recordJson(app, seq, service, req, 0, fault.Describe())});
      if (!dropConnection(req, partial)) {
        res.status = 500;
        res.set_content("standin: could not drop the connection\n", "text/plain");
      }
      return;
    }
  }
  // For object reads httplib settles the final status after this function returns, so the
  // handler's prediction is logged instead of res.status.
  int status = logged_status != 0 ? logged_status : res.status;
  app.Store.AddRequest({seq, service, recordJson(app, seq, service, req, status, fault.Describe())});
}

// Admin calls and the two pages are answered before serveService, so they take no sequence number,
// meet no fault and do not appear in the request log.
void route(App& app, const Request& req, Response& res) {
  if (req.path.rfind("/_admin/", 0) == 0) {
    // ServeAdmin returns false when it has no such endpoint; the 404 is then sent here and the
    // request does not fall through to the services.
    if (!ServeAdmin(app, req, res)) SendJson(res, 404, errorJson("no such admin endpoint"));
    return;
  }
  if (req.method == "GET" && req.path == "/") return ServeIndexPage(app, res);
  if (req.method == "GET" && req.path == "/ui/page") return ServePageView(app, req, res);
  serveService(app, req, res);
}

}  // namespace

// One catch-all handler per method sends everything through route, which does its own matching.
// The handler keeps a reference to app, so app must outlive the server. HEAD has no line of its
// own because httplib serves it through the Get handlers.
void Mount(httplib::Server& server, App& app) {
  auto handler = [&app](const Request& req, Response& res) { route(app, req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
}

}  // namespace standin
