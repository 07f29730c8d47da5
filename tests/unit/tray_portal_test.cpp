/*
 * Checks the tray's side of signing in: cleaning up a pasted address, asking the portal for a
 * configuration, merging the answer into the accounts and announcing the watched folders as
 * libraries. Requests go to a fake portal on loopback, which records them so that paths and bodies
 * can be compared exactly. Address handling reads environment variables, so tests that depend on
 * them set them through a guard that restores the old values. Library names are also compared with
 * the collector's own, since both sides must arrive at the same one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "collector/base/sha256.hpp"
#include "collector/cmd/ostrel-tray/portal.hpp"
#include "collector/cmd/ostrel-tray/settings.hpp"
#include "collector/direct/direct.hpp"
#include "tests/support/loopback_server.hpp"

namespace tray {
namespace {

using namespace std::chrono_literals;

// Sets a variable for one scope, or removes it when value is null, and restores the earlier state
// on destruction. It keeps the name as a bare pointer, so the name must outlive the guard; string
// literals do.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // The text is copied because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has run.
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// A portal on 127.0.0.1 answering with a fixed status and body.
class FakePortal {
 public:
  FakePortal() {
    // Status and Body are read when a request arrives, so a test can change the answer between
    // calls without a new server. Both routes share this handler.
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(Mu);
      res.status = Status;
      res.set_content(Body, "application/json");
    };
    Server.Post("/portal/daemon/config", handler);
    Server.Post("/portal/daemon/libraries", handler);
  }
  std::string Address() const { return Server.Address(); }

  std::mutex Mu;
  int Status = 200;
  std::string Body;
  // Declared last and therefore destroyed first, while the mutex and body that the handler uses
  // still exist.
  testing_support::LoopbackServer Server;
};

TEST(TrayPortal, NormalizePortalURL) {
  EnvGuard scheme("OSTREL_PORTAL_SCHEME", nullptr);
  EnvGuard web("OSTREL_PORTAL_WEB_PREFIX", "app.");
  EnvGuard exec("OSTREL_PORTAL_EXECUTOR_PREFIX", "executor.");
  struct Case {
    const char* In;
    const char* Want;  // or the error text
    bool Ok;
  } cases[] = {
      {"", "請貼上你的知識庫網址", false},
      {"   \n", "請貼上你的知識庫網址", false},
      {"https://", "網址看起來不太對，請從信裡或瀏覽器網址列複製整段", false},
      {"https://bad host/", "網址看起來不太對，請從信裡或瀏覽器網址列複製整段", false},
      {"://kb.example", "網址看起來不太對，請從信裡或瀏覽器網址列複製整段", false},
      {"kb.example", "https://kb.example", true},
      {"  kb.example/portal/  ", "https://kb.example", true},
      // Pasted from a Chinese input method (U+3000) or from mail (U+00A0, U+2028).
      {"\u3000https://kb.example/portal\u3000", "https://kb.example", true},
      {"\u00a0kb.example\u00a0\n", "https://kb.example", true},
      {"\u2028\u3000\u00a0", "請貼上你的知識庫網址", false},
      {"http://kb.example/x?y=1#z", "https://kb.example", true},
      {"https://user:pw@kb.example:8443/p", "https://kb.example:8443", true},
      {"https://app.kb.example/portal/", "https://executor.kb.example", true},
      {"https://App.kb.example", "https://App.kb.example", true},
      {"https://myapp.kb.example", "https://myapp.kb.example", true},
  };
  for (const Case& c : cases) {
    auto got = NormalizePortalURL(c.In);
    if (c.Ok) {
      ASSERT_TRUE(got) << c.In << ": " << got.error().Message();
      EXPECT_EQ(*got, c.Want) << c.In;
    } else {
      ASSERT_FALSE(got) << c.In << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.Want) << c.In;
    }
  }
}

TEST(TrayPortal, PlainHttpOnlyForLoopbackAndOnlyWhenAsked) {
  EXPECT_EQ(*NormalizePortalURL("http://127.0.0.1:8080"), "https://127.0.0.1:8080");
  EnvGuard scheme("OSTREL_PORTAL_SCHEME", "http");
  EXPECT_EQ(*NormalizePortalURL("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(*NormalizePortalURL("localhost:9"), "http://localhost:9");
  EXPECT_EQ(*NormalizePortalURL("[::1]:9"), "http://[::1]:9");
  // A host that merely begins with a loopback address is not loopback, so it keeps https even with
  // the http setting on.
  EXPECT_EQ(*NormalizePortalURL("127.0.0.1.evil.example"), "https://127.0.0.1.evil.example");
  EXPECT_EQ(*NormalizePortalURL("kb.example"), "https://kb.example");
}

TEST(TrayPortal, SignInAnswers) {
  EnvGuard scheme("OSTREL_PORTAL_SCHEME", "http");
  FakePortal portal;
  const std::string ok_body =
      R"({"success":true,"config":{"cypher_url":"https://kb.example/","namespace":"ns","instance_name":"我的庫",)"
      R"("extractor":"gemma","email":"u@x","unknown":1}})";
  // The rows fix the order of the decisions. A body that is not the expected JSON is reported as a
  // wrong address even with status 401. Next, 401 and 403 mean wrong credentials, whatever
  // "success" says. After that the flag decides, so a 500 with a good body still succeeds, and a
  // refusal shows the portal's own message or a general one.
  struct Case {
    int Status;
    std::string Body;
    std::string WantError;  // empty: success
  } cases[] = {
      {200, ok_body, ""},
      {500, ok_body, ""},
      {401, "<html>nope</html>", "這個網址不像是 Ostrel RAG 知識庫，請再確認一次"},
      {200, "", "這個網址不像是 Ostrel RAG 知識庫，請再確認一次"},
      {200, R"({"success":"yes"})", "這個網址不像是 Ostrel RAG 知識庫，請再確認一次"},
      {401, R"({"success":false,"error":"帳號或密碼錯誤"})", "帳號或密碼不對——用你在知識庫網站設定的那組"},
      {403, R"({"success":true})", "帳號或密碼不對——用你在知識庫網站設定的那組"},
      {200, R"({"success":false,"error":"帳號已停用"})", "帳號已停用"},
      {200, R"({"success":false})", "連線失敗，請稍後再試一次"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Status) + " " + c.Body);
    portal.Status = c.Status;
    portal.Body = c.Body;
    // The address is blank-padded nowhere, but the e-mail carries U+3000 and U+00A0 as a paste
    // might. Those must go, while the spaces around the password belong to it and must be sent, as
    // the recorded body confirms below.
    auto got =
        FetchConfigByLogin("http://" + portal.Address() + "/portal/", "\u3000 u@x\u00a0\n", " pass word ");
    if (c.WantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->Success);
      EXPECT_EQ(got->Config.CypherUrl, "https://kb.example/");
      EXPECT_EQ(got->Config.Namespace, "ns");
      EXPECT_EQ(got->Config.InstanceName, "我的庫");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.WantError);
    }
  }
  const auto seen = portal.Server.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Path, "/portal/daemon/config");
  EXPECT_EQ(seen.back().Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.back().Body, R"({"email":"u@x","password":" pass word "})");
}

TEST(TrayPortal, SignInWithoutAServer) {
  EnvGuard scheme("OSTREL_PORTAL_SCHEME", "http");
  int port;
  {
    // The server lives just for this block, so its port is a real one that has been given up again
    // by the time the sign-in tries it.
    FakePortal gone;
    port = gone.Server.Port();
  }
  auto got = FetchConfigByLogin("http://127.0.0.1:" + std::to_string(port), "u", "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "連不上這個網址——請確認網址正確、網路正常");
}

TEST(TrayPortal, RegisterLibraries) {
  EnvGuard scheme("OSTREL_PORTAL_SCHEME", "http");
  FakePortal portal;
  TrayConfig cfg;
  cfg.Library = "mine";
  cfg.Libraries = {{"/d/Named", "  custom  "}};
  cfg.Accounts.resize(2);
  cfg.Accounts[0].WatchFolders = {"/d/My Docs (2024)", "/d/Named", "/d/報告"};
  // Five folders yield four libraries. "/other/My Docs (2024)" produces my_docs_2024 again and is
  // left out, whereas "my-docs-2024" keeps its hyphens and counts as a different name.
  cfg.Accounts[1].WatchFolders = {"/e/my-docs-2024", "/other/My Docs (2024)"};

  ASSERT_TRUE(RegisterLibraries(portal.Address(), " u@x ", "pw", cfg));
  {
    const auto seen = portal.Server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Path, "/portal/daemon/libraries");
    // The body is compared as text, so key order matters. The folder named in Chinese gets "lib_"
    // plus six hex digits of the hash of its full path: the prefix is four characters and substr
    // keeps ten.
    EXPECT_EQ(seen[0].Body,
              R"j({"email":"u@x","libraries":[{"name":"my_docs_2024","display_name":"My Docs (2024)"},)j"
              R"j({"name":"custom","display_name":"Named"},{"name":")j" +
                  base::Sha256Hex("/d/報告").insert(0, "lib_").substr(0, 10) +
                  R"j(","display_name":"報告"},)j"
                  R"j({"name":"my-docs-2024","display_name":"my-docs-2024"}],"password":"pw"})j");
  }

  portal.Status = 500;
  auto failed = RegisterLibraries(portal.Address(), "u", "pw", cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "庫登記回 HTTP 500");

  TrayConfig empty;
  empty.Accounts.resize(1);
  ASSERT_TRUE(RegisterLibraries(portal.Address(), "u", "pw", empty));
  // The two requests are the accepted one and the one answered with 500. The portal still answers
  // 500 here, so the success above also shows that it was not asked.
  EXPECT_EQ(portal.Server.Requests().size(), 2u) << "nothing sent without folders";
}

TEST(TrayPortal, LibraryNameFor) {
  TrayConfig cfg;
  // Names are lower-cased and spaces become underscores, without merging neighbours: "a_ b" gives
  // "a__b". Parentheses, leading dots and trailing separators do not survive.
  struct Case {
    const char* Folder;
    const char* Want;
  } cases[] = {
      {"/Users/u/My Docs (2024)", "my_docs_2024"},
      {"/Users/u/My Docs/", "my_docs"},
      {"/x/a_ b", "a__b"},
      {"/x/..Lead", "lead"},
      {"/x/Notes\\\\", "notes"},
  };
  for (const Case& c : cases) EXPECT_EQ(LibraryNameFor(cfg, c.Folder), c.Want) << c.Folder;
  cfg.Library = "mine";  // carried only: never a library of its own
  cfg.Libraries["/x/報告"] = " 報告庫 ";
  // A configured name made of blanks counts as none, so the folder's own name is used.
  cfg.Libraries["/x/blank"] = "  ";
  EXPECT_EQ(LibraryNameFor(cfg, "/x/報告"), "報告庫");
  EXPECT_EQ(LibraryNameFor(cfg, "/x/blank"), "blank");
}

// The library the tray announces to the portal is the one the collector
// posts the folder's cards to, also for a folder named only in Chinese.
TEST(TrayPortal, LibraryNameAgreesWithTheCollector) {
  for (const char* folder : {"/x/報告", "/Users/u/My Docs (2024)", "/x/知識 Notes"}) {
    collector::DirectConfig daemon;
    EXPECT_EQ(LibraryNameFor(TrayConfig{}, folder), daemon.LibraryFor(folder)) << folder;
  }
  // Comparing the two sides would not notice both changing together, so the form itself is pinned
  // as well. The hash covers the whole path, not just the last part.
  EXPECT_EQ(LibraryNameFor(TrayConfig{}, "/x/報告"), "lib_" + base::Sha256Hex("/x/報告").substr(0, 6));
}

TEST(TrayPortal, AccountsFromSignIn) {
  TrayConfig cfg;
  EXPECT_FALSE(IsConnected(cfg));
  DaemonConfigResp resp;
  resp.Success = true;
  // Blanks and the final slash are removed before storing. The second answer below spells the same
  // address without them and must find this account instead of adding another.
  resp.Config.CypherUrl = " https://kb.example:8443/ ";
  resp.Config.Namespace = "ns1";
  resp.Config.Email = "u@x";
  resp.Config.Extractor = "gemma";
  // True means an account was added; the second sign-in returns false because it updated the
  // existing one.
  EXPECT_TRUE(AddOrUpdateAccount(cfg, resp));
  ASSERT_EQ(cfg.Accounts.size(), 1u);
  EXPECT_EQ(cfg.Accounts[0].CypherURL, "https://kb.example:8443");
  EXPECT_EQ(cfg.Accounts[0].APIKey, "ns1");
  EXPECT_EQ(cfg.Manifest, DefaultManifestPath());
  EXPECT_TRUE(IsConnected(cfg));
  // These are set by hand because the next answer carries neither, which shows that a repeated
  // sign-in keeps the folders and the name.
  cfg.Accounts[0].WatchFolders = {"/docs"};
  cfg.Accounts[0].InstanceName = "Old";

  resp.Config.CypherUrl = "https://kb.example:8443";
  resp.Config.Namespace = "ns2";
  resp.Config.Email = "";
  resp.Config.Extractor = "";
  EXPECT_FALSE(AddOrUpdateAccount(cfg, resp));
  ASSERT_EQ(cfg.Accounts.size(), 1u);
  const AccountCfg& a = cfg.Accounts[0];
  EXPECT_EQ(a.Namespace, "ns2");
  EXPECT_EQ(a.Email, "") << "taken even when empty";
  EXPECT_EQ(a.Extractor, "gemma") << "kept when the answer has none";
  EXPECT_EQ(a.InstanceName, "Old");
  EXPECT_EQ(a.APIKey, "ns1") << "the key stays";
  EXPECT_EQ(a.WatchFolders, std::vector<std::string>{"/docs"});

  // Here the connection sits at the top level and there are no accounts. It counts as connected
  // once the namespace is more than blanks.
  TrayConfig legacy;
  legacy.CypherURL = "https://x";
  legacy.Namespace = " ";
  EXPECT_FALSE(IsConnected(legacy));
  legacy.Namespace = "n";
  EXPECT_TRUE(IsConnected(legacy));
}

TEST(TrayPortal, HostsAndLabels) {
  EXPECT_EQ(ShortCypherHost(" https://kb.example:8443/x "), "kb.example:8443");
  EXPECT_EQ(ShortCypherHost("kb.example/x"), "kb.example/x");
  EXPECT_EQ(ShortCypherHost("   "), "");
  // Text that does not parse as an address comes back unchanged, so a label still has something to
  // show.
  EXPECT_EQ(ShortCypherHost("https://bad host"), "https://bad host");

  AccountCfg a;
  EXPECT_EQ(AccountEngineLabel("gemma", a), " · Gemini");
  a.Extractor = " claude ";
  EXPECT_EQ(AccountEngineLabel("gemma", a), " · Claude");
  // Matching is case-sensitive after trimming. An unknown name gives no label rather than falling
  // back to the top-level extractor.
  a.Extractor = "Claude";
  EXPECT_EQ(AccountEngineLabel("gemma", a), "");

  // The fields are filled from the weakest to the strongest: the host is used until there is an
  // e-mail, and the instance name wins over both.
  a.CypherURL = "https://kb.example/";
  EXPECT_EQ(AccountDisplayName(a), "kb.example");
  a.Email = " u@x ";
  EXPECT_EQ(AccountDisplayName(a), "u@x");
  a.InstanceName = " 我的庫 ";
  EXPECT_EQ(AccountDisplayName(a), "我的庫");
}

}  // namespace
}  // namespace tray
