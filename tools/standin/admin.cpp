// Endpoints for tests: what arrived, the request log, fault settings, run-time
// settings, reset and stop. They are never logged and never faulted.
#include <charconv>

#include <nlohmann/json.hpp>

#include "collector/base/json.hpp"
#include "collector/base/strfmt.hpp"
#include "tools/standin/app.hpp"

namespace standin {
namespace {

std::string okJson() {
  base::JsonWriter w(0);
  w.BeginObject().Field("ok", true).EndObject();
  return w.Take();
}

std::string adminError(const std::string& message) {
  base::JsonWriter w(0);
  w.BeginObject().Field("ok", false).Field("error", message).EndObject();
  return w.Take();
}

std::string requestsJson(const App& app, const httplib::Request& req) {
  int64_t since = 0;
  if (req.has_param("since")) {
    std::string v = req.get_param_value("since");
    // from_chars leaves `since` at 0 when the text does not start with a number or the number is
    // too large. It stops at the first character that is not a digit, so "12x" counts as 12.
    std::from_chars(v.data(), v.data() + v.size(), since);
  }
  base::JsonWriter w(2);
  w.BeginObject().Key("requests").BeginArray();
  // Each record already holds JSON text, so it goes in unquoted; a record that was not valid JSON
  // would spoil the whole answer.
  for (const RequestRecord& r : app.Store.Requests(since, req.get_param_value("service"))) w.Raw(r.Json);
  w.EndArray().EndObject();
  return w.Take();
}

// The pages of one namespace, name → {kind, path, content, posts}: what a
// test compares with the folders it synced.
std::string pagesJson(const App& app, const std::string& ns) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Key("pages").BeginObject();
  // An unknown namespace is not an error: the answer is then an empty "pages" object, so a test
  // can ask before anything has arrived.
  if (auto all = app.Store.Pages(); all.contains(ns)) {
    for (const auto& [name, page] : all.at(ns).Pages) {
      w.Key(name).BeginObject();
      w.Field("kind", page.Kind);
      w.Field("path", page.Path);
      w.Field("content", page.Content);
      w.Field("posts", page.Posts);
      w.EndObject();
    }
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// Each section comes from its own call on the store, so the sections are not one snapshot: a
// request served meanwhile may show in a later section and not in an earlier one. Compare sections
// once the traffic has ended.
std::string stateJson(const App& app) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Key("kb").BeginObject();
  for (const auto& [ns, space] : app.Store.Pages()) {
    w.Key(ns).BeginObject();
    w.Key("pages").BeginObject();
    for (const auto& [name, page] : space.Pages) {
      w.Key(name).BeginObject();
      w.Field("kind", page.Kind);
      w.Field("workflow", page.Workflow);
      w.Field("path", page.Path);
      w.Field("library", page.Library);
      w.Field("content", page.Content);
      w.Field("shape_ok", page.ShapeOk);
      w.Field("posts", page.Posts);
      w.Field("seq", page.Seq);
      w.Field("first_at_ms", page.FirstAt);
      w.Field("last_at_ms", page.LastAt);
      w.EndObject();
    }
    w.EndObject();
    w.Key("takedowns").BeginArray();
    // A list rather than an object keyed by name, so several takedowns of the same page each keep
    // their own entry.
    for (const Takedown& t : space.Takedowns) {
      w.BeginObject().Field("page_name", t.PageName).Field("path", t.Path);
      w.Field("existed", t.Existed).Field("seq", t.Seq).Field("at_ms", t.At).EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  w.Key("objects").BeginArray();
  for (const ObjectInfo& o : app.Store.Objects()) {
    w.BeginObject().Field("account", o.Account).Field("bucket", o.Bucket).Field("key", o.Key);
    w.Field("size", o.Size).Field("content_type", o.ContentType).EndObject();
  }
  w.EndArray();
  w.Key("triggers").BeginArray();
  for (const TriggerCall& t : app.Store.Triggers()) {
    // The body is placed as a nested JSON value, not as a quoted text, so it has to be valid JSON
    // itself.
    w.BeginObject().Field("seq", t.Seq).Field("path", t.Path).Key("body").Raw(t.Body).EndObject();
  }
  w.EndArray();
  w.Key("libraries").BeginObject();
  for (const auto& [email, items] : app.Store.Libraries()) {
    w.Key(email).BeginArray();
    for (const LibraryItem& l : items) {
      w.BeginObject().Field("name", l.Name).Field("display_name", l.DisplayName).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string configJson(const App& app) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Field("bundle_version", app.Store.BundleVersion());
  w.Field("gemini_style", app.Store.GeminiStyle());
  w.EndObject();
  return w.Take();
}

// Checks every known field before setting one, so a bad gemini_style does not leave a new
// bundle_version behind. Unknown keys are ignored, and an empty object succeeds without changing a
// thing.
base::Status updateConfig(App& app, const std::string& body) {
  // With exceptions turned off by the last argument, text that does not parse gives a discarded
  // value, which the next line tests.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("body must be a JSON object");
  if (j.contains("bundle_version") && !j["bundle_version"].is_string()) {
    return base::Fail("bundle_version must be a text");
  }
  // The type test has to come first, because get<std::string>() throws on a value that is not a
  // text.
  if (j.contains("gemini_style") &&
      (!j["gemini_style"].is_string() || !IsKnownGeminiStyle(j["gemini_style"].get<std::string>()))) {
    return base::Fail("gemini_style must be plain, preamble, thought, thought-only, not-card or control");
  }
  if (j.contains("bundle_version")) app.Store.SetBundleVersion(j["bundle_version"].get<std::string>());
  if (j.contains("gemini_style")) app.Store.SetGeminiStyle(j["gemini_style"].get<std::string>());
  return base::Ok();
}

}  // namespace

// The caller must pass only paths that begin with "/_admin/": the prefix is cut off by length
// without being compared, and substr throws on a shorter path. Method and name must both match, so
// a GET of "reset" is treated like an unknown name.
bool ServeAdmin(App& app, const httplib::Request& req, httplib::Response& res) {
  const std::string what = req.path.substr(std::string("/_admin/").size());
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (get && what == "info") {
    SendJson(res, 200, app.InfoJson());
  } else if (get && what == "requests") {
    SendJson(res, 200, requestsJson(app, req));
  } else if (get && what == "pages") {
    SendJson(res, 200, pagesJson(app, req.get_param_value("namespace")));
  } else if (get && what == "state") {
    SendJson(res, 200, stateJson(app));
  } else if (get && what == "faults") {
    SendJson(res, 200, app.Injected.Json());
  } else if (post && what == "faults") {
    // A good update is answered with the full settings after the change, so the caller sees the
    // merged result and not just what it sent.
    auto st = app.Injected.Update(req.body);
    if (st)
      SendJson(res, 200, app.Injected.Json());
    else
      SendJson(res, 400, adminError(st.error().Message()));
  } else if (get && what == "config") {
    SendJson(res, 200, configJson(app));
  } else if (post && what == "config") {
    auto st = updateConfig(app, req.body);
    if (st)
      SendJson(res, 200, configJson(app));
    else
      SendJson(res, 400, adminError(st.error().Message()));
  } else if (post && what == "reset") {
    // Only the store is reset here. The fault settings and the fault queue live in `app.Injected`
    // and carry over to the next test.
    app.Store.Reset();
    SendJson(res, 200, okJson());
  } else if (post && what == "stop") {
    // Only raises a flag. The main loop polls it about every 50 ms and then stops the listeners,
    // which leaves this handler to return its answer in the normal way.
    app.StopRequested = true;
    SendJson(res, 200, okJson());
  } else {
    // `res` has not been touched at this point, so the caller is free to write its own answer.
    return false;
  }
  return true;
}

}  // namespace standin
