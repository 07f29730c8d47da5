/*
 * Tests how changes found in a folder are announced and then recorded. BuildSendablePayload holds
 * back paths whose content did not reach the store, SendTrigger posts the remaining events as
 * JSON, and MarkIngestedEvents takes the list of dropped paths so that it passes over them in the
 * manifest. Each step runs alone here on hand-built events, with the posting done against a
 * loopback HTTP server. The URL test works through the process environment and unsets its variable
 * at the end.
 */
#include "collector/objectstore/trigger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/support/loopback_server.hpp"

namespace collector {
namespace {

using namespace std::chrono_literals;

// Fills only the fields that go with the type: Size for added and modified, OldPath for renamed. A
// removed event has no size, which is why the expected JSON below shows none for it.
Event ev(EventType type, const std::string& path, const std::string& hash = "sha256:11") {
  Event e{type, path, "", hash, std::nullopt};
  if (type == EventType::Added || type == EventType::Modified) e.Size = 1;
  if (type == EventType::Renamed) e.OldPath = "old/" + path;
  return e;
}

// Keeps the order of the events and ends each item with a space, so the expected strings below end
// in a space too.
std::string paths(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) out += std::string(EventTypeName(e.Type)) + ":" + e.Path + " ";
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += s + " ";
  return out;
}

// Renames and removals pass whatever the upload results say. Added and modified events need
// Uploaded or SkippedExists for their path; Failed, Planned or no result at all moves the path to
// the dropped list, in event order.
TEST(BuildSendablePayload, KeepsStoredChangesAndEverythingElse) {
  const std::vector<Event> events = {ev(EventType::Renamed, "r.md"),  ev(EventType::Added, "a.md"),
                                     ev(EventType::Added, "b.md"),    ev(EventType::Added, "c.md"),
                                     ev(EventType::Modified, "m.md"), ev(EventType::Removed, "gone.md")};
  struct Case {
    std::string Name;
    std::vector<UploadResult> Uploads;
    std::string WantEvents, WantDropped;
  } cases[] = {
      {"all stored",
       {{"a.md", "k", UploadStatus::Uploaded, ""},
        {"b.md", "k", UploadStatus::SkippedExists, ""},
        {"c.md", "k", UploadStatus::Uploaded, ""},
        {"m.md", "k", UploadStatus::SkippedExists, ""}},
       "renamed:r.md added:a.md added:b.md added:c.md modified:m.md removed:gone.md ",
       ""},
      {"failures and plans are dropped",
       {{"a.md", "k", UploadStatus::Failed, "x"},
        {"b.md", "k", UploadStatus::Uploaded, ""},
        {"c.md", "k", UploadStatus::Planned, ""},
        {"m.md", "k", UploadStatus::Failed, "x"}},
       "renamed:r.md added:b.md removed:gone.md ",
       "a.md c.md m.md "},
      {"no results at all", {}, "renamed:r.md removed:gone.md ", "a.md b.md c.md m.md "},
  };
  // Carries one warning so that the loop can check that filtering events keeps the warnings. All
  // cases share this payload, so a call that changed it would spoil the next case.
  ChangeSet payload{"fid", "/root", 1700000000, events, {{"mass_delete_guard", "msg", 5, 10, 0.4}}};
  for (const Case& c : cases) {
    auto [sendable, dropped] = BuildSendablePayload(payload, c.Uploads);
    EXPECT_EQ(paths(sendable.Events), c.WantEvents) << c.Name;
    EXPECT_EQ(join(dropped), c.WantDropped) << c.Name;
    EXPECT_EQ(sendable.FolderID, "fid");
    EXPECT_EQ(sendable.GeneratedAt, 1700000000);
    EXPECT_EQ(sendable.Warnings.size(), 1u);
  }
  EXPECT_EQ(payload.Events.size(), events.size());  // the given payload is left alone
}

// Three of the six events count: r.md, a.md and m.md. The path b.md is in the dropped list,
// ghost.md has no manifest entry, and a removal marks nothing.
TEST(MarkIngestedEvents, MarksDeliveredChangesAndMoves) {
  Manifest m;
  m.Entries["a.md"] = {"sha256:aa", 1, 1, "", 0, "gemma"};
  m.Entries["b.md"] = {"sha256:bb", 1, 1, "", 0, ""};
  m.Entries["r.md"] = {"sha256:rr", 1, 1, "sha256:old", 5, ""};
  m.Entries["m.md"] = {"sha256:mm", 1, 1, "sha256:before", 5, ""};
  // The removal of m.md follows its modification and has another hash. If removals were recorded,
  // m.md would end up with sha256:x and the count would be 4.
  const std::vector<Event> events = {
      ev(EventType::Renamed, "r.md", "sha256:rr"),  ev(EventType::Added, "a.md", "sha256:aa"),
      ev(EventType::Added, "b.md", "sha256:bb"),    ev(EventType::Added, "ghost.md"),
      ev(EventType::Modified, "m.md", "sha256:mm"), ev(EventType::Removed, "m.md", "sha256:x")};
  EXPECT_EQ(MarkIngestedEvents(m, events, {"b.md"}, 1234), 3);
  EXPECT_EQ(m.Entries["a.md"].IngestedHash, "sha256:aa");
  EXPECT_EQ(m.Entries["a.md"].IngestedAt, 1234);
  // This was "gemma" before the call: marking an entry as ingested also clears it.
  EXPECT_EQ(m.Entries["a.md"].ExtractedBy, "");
  EXPECT_EQ(m.Entries["b.md"].IngestedHash, "");
  EXPECT_EQ(m.Entries["r.md"].IngestedHash, "sha256:rr");
  EXPECT_EQ(m.Entries["m.md"].IngestedHash, "sha256:mm");
  // Asked with contains, because operator[] would itself create the entry.
  EXPECT_FALSE(m.Entries.contains("ghost.md"));
}

TEST(LoadTriggerURLFromEnv, SchemeMustBeHttpOrHttps) {
  struct Case {
    const char* Value;
    std::string WantError;  // empty: accepted
  } cases[] = {
      {"https://kb.example/webhooks/named/ns/wf/trigger", ""},
      {"http://127.0.0.1:1/trigger", ""},
      {nullptr,
       "sync 缺環境變數：OSTREL_TRIGGER_URL（named-webhook 觸發完整 URL，設定只走環境變數，絕不寫進 "
       "repo/code）"},
      {"",
       "sync 缺環境變數：OSTREL_TRIGGER_URL（named-webhook 觸發完整 URL，設定只走環境變數，絕不寫進 "
       "repo/code）"},
      {"HTTPS://kb.example/x", "OSTREL_TRIGGER_URL 必須是完整 URL（http/https），得到：HTTPS://kb.example/x"},
      {"ftp://kb.example/x", "OSTREL_TRIGGER_URL 必須是完整 URL（http/https），得到：ftp://kb.example/x"},
      {" https://kb.example/x",
       "OSTREL_TRIGGER_URL 必須是完整 URL（http/https），得到： https://kb.example/x"},
  };
  for (const Case& c : cases) {
    // The final argument 1 makes setenv replace the value left by the case before.
    if (c.Value)
      ::setenv("OSTREL_TRIGGER_URL", c.Value, 1);
    else
      ::unsetenv("OSTREL_TRIGGER_URL");
    auto got = LoadTriggerURLFromEnv();
    if (c.WantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.Value);
    } else {
      ASSERT_FALSE(got) << (c.Value ? c.Value : "(unset)");
      EXPECT_EQ(got.error().Message(), c.WantError);
    }
  }
  ::unsetenv("OSTREL_TRIGGER_URL");
}

using testing_support::LoopbackServer;

// Where the tests' trigger is posted: the namespace stands in for a secret.
constexpr const char* kTriggerPath = "/trigger/secret-ns";

TEST(SendTrigger, PostsCompactPayloadAndReadsStatus) {
  LoopbackServer srv;
  std::string body, type;
  // The handler captures this by reference, so a new value set between calls changes the next
  // reply.
  int status = 202;
  srv.Post(kTriggerPath, [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    type = req.get_header_value("Content-Type");
    res.status = status;
    res.set_content("  " + std::string(600, 'z') + "\n", "text/plain");
  });
  // The angle brackets make the JSON escaping visible. In the result, sha256:11 becomes the key
  // raw/11 for the added event, while the removed one gets neither size nor key.
  ChangeSet p{"fid", "/r", 17, {ev(EventType::Added, "a<b>.md"), ev(EventType::Removed, "gone.md")}, {}};
  platform::HttpClient client(5s);

  TriggerResponse ok = SendTrigger(srv.Url(kTriggerPath), p, &client);
  EXPECT_EQ(ok.Status, 202);
  EXPECT_FALSE(ok.Error);
  EXPECT_EQ(type, "application/json");
  // Compared as one string, so key order and the absence of spaces count. The empty warnings list
  // and the empty old paths leave no key behind.
  EXPECT_EQ(
      body,
      R"({"schema_version":1,"folder_id":"fid","root":"/r","generated_at":17,"events":[{"type":"added",)"
      R"("path":"a\u003cb\u003e.md","source_hash":"sha256:11","size":1,"r2_key":"raw/11"},)"
      R"({"type":"removed","path":"gone.md","source_hash":"sha256:11"}]})");

  status = 500;
  TriggerResponse bad = SendTrigger(srv.Url(kTriggerPath), p, &client);
  EXPECT_EQ(bad.Status, 500);
  ASSERT_TRUE(bad.Error);
  // The reply holds 600 z's after two spaces. The 510 expected here fit a cut at 512 bytes
  // followed by trimming those two spaces.
  EXPECT_EQ(bad.Error->Message(),
            "觸發回 HTTP 500（不回寫 manifest，下輪自然重試）：" + std::string(510, 'z'));
}

// Without an HTTP reply Status stays 0, unlike the 500 above, where Status and Error are both set.
TEST(SendTrigger, TimeOutAndRefusalHaveNoStatus) {
  LoopbackServer srv;
  srv.Post(kTriggerPath, [&](const httplib::Request&, httplib::Response& res) {
    // Five times the client's 300ms limit, so the client gives up first.
    std::this_thread::sleep_for(1500ms);
    res.status = 200;
  });
  platform::HttpClient client(300ms);
  TriggerResponse slow = SendTrigger(srv.Url(kTriggerPath), {}, &client);
  EXPECT_EQ(slow.Status, 0);
  ASSERT_TRUE(slow.Error);
  EXPECT_TRUE(slow.Error->IsKind(base::ErrorKind::Timeout));
  EXPECT_TRUE(slow.Error->Message().starts_with("觸發 POST 失敗（不回寫 manifest，下輪自然重試）："));
  EXPECT_EQ(slow.Error->Message().find("secret-ns"), std::string::npos);  // the path may be a key

  TriggerResponse bad_url = SendTrigger("http://", {}, &client);
  EXPECT_EQ(bad_url.Status, 0);
  ASSERT_TRUE(bad_url.Error);
}

}  // namespace
}  // namespace collector
