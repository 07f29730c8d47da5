/*
 * Checks both calls of KnowledgeBase against a loopback server: Post sends JSON to a workflow's
 * trigger URL and reports a refusal as status plus error, and CheckHealth turns the answer of
 * /health into a version and a reachable flag. Handlers capture the status and answer by
 * reference, so a table row sets the next reply by assigning them before the call. The namespace
 * counts as a secret and has to stay out of error messages and masked URLs.
 */
#include "collector/direct/knowledge_base.hpp"

#include <gtest/gtest.h>

#include "tests/support/loopback_server.hpp"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackServer;

DirectConfig accountAt(const LoopbackServer& kb) {
  DirectConfig a;
  a.CypherURL = kb.Url();
  a.Namespace = "ns-secret";
  a.APIKey = "key-1";
  return a;
}

TEST(KnowledgeBase, PostsCompactJsonWithTheKeyToTheWorkflow) {
  LoopbackServer server;
  int status = 200;
  std::string answer;
  // Matches any path, so a wrong URL still gets an answer and shows up in the recorded request
  // instead.
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(answer, "text/plain");
  });
  KnowledgeBase kb(5s, 5s);
  const DirectConfig account = accountAt(server);

  auto ok = kb.Post(account, "rag_ingest_direct", {{"path", "a<b>.md"}, {"content", "é\n"}});
  EXPECT_FALSE(ok.Error);
  EXPECT_EQ(ok.Status, 200);
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path, "/webhooks/named/ns-secret/rag_ingest_direct/trigger");
  EXPECT_EQ(seen[0].Header("X-Ostrel-API-Key"), "key-1");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // Keys come out sorted, "content" before "path", although given the other way round. The angle
  // brackets are escaped, while "é" stays as UTF-8.
  EXPECT_EQ(seen[0].Body, R"({"content":"é\n","path":"a\u003cb\u003e.md"})");

  // A refusal keeps its status and at most 1 KiB of the answer, trimmed in the error.
  struct Case {
    int Status;
    std::string Answer;
    std::string WantError;
  } cases[] = {
      {500, "  busy \n", "HTTP 500：busy"},
      {404, std::string(2000, 'x'), "HTTP 404：" + std::string(1024, 'x')},
      {302, "", "HTTP 302："},
  };
  // A redirect is a refusal like the others: the 302 is returned as it is, and its empty answer
  // leaves nothing after the colon.
  for (const Case& c : cases) {
    status = c.Status;
    answer = c.Answer;
    auto got = kb.Post(account, "wf", {});
    EXPECT_EQ(got.Status, c.Status);
    ASSERT_TRUE(got.Error) << c.Status;
    EXPECT_EQ(got.Error->Message(), c.WantError);
  }
}

TEST(KnowledgeBase, NoAnswerHasNoStatus) {
  DirectConfig account;
  {
    LoopbackServer gone;
    account = accountAt(gone);
  }
  KnowledgeBase kb(2s, 2s);
  auto got = kb.Post(account, "wf", {{"path", "a.md"}});
  // 0 stands for no HTTP answer at all, which sets this apart from a refusal.
  EXPECT_EQ(got.Status, 0);
  ASSERT_TRUE(got.Error);
  EXPECT_EQ(got.Error->Message().find("ns-secret"), std::string::npos) << "the namespace is a secret";
  EXPECT_FALSE(kb.CheckHealth(account.CypherURL).Reachable);
}

TEST(KnowledgeBase, HealthAnswers) {
  LoopbackServer server;
  int status = 200;
  std::string answer;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(answer, "application/json");
  });
  // The two flags are independent. Reachable follows the status: 200 and 404 pass, 503 does not.
  // VersionOk follows the body: an object or null passes if the version is a string, null or
  // absent, while a number, an array or HTML fails.
  struct Case {
    int Status;
    std::string Answer;
    std::string Version;
    bool VersionOk, Reachable;
  } cases[] = {
      {200, R"({"bundle_version":"v3"})", "v3", true, true},
      {404, R"({"bundle_version":"v3"})", "v3", true, true},  // any JSON object counts
      {200, R"({"other":1})", "", true, true},
      {200, R"({"bundle_version":null})", "", true, true},
      {200, "null", "", true, true},
      {200, R"({"bundle_version":3})", "", false, true},
      {200, "[]", "", false, true},
      {200, "<html>", "", false, true},
      {503, R"({"bundle_version":"v3"})", "v3", true, false},  // up, but not serving
  };
  KnowledgeBase kb(5s, 5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Status) + " " + c.Answer);
    status = c.Status;
    answer = c.Answer;
    // With and without a trailing slash, the base has to lead to the same /health route.
    for (const std::string& base : {server.Url(), server.Url("/")}) {
      const KnowledgeBase::Health h = kb.CheckHealth(base);
      EXPECT_EQ(h.BundleVersion, c.Version);
      EXPECT_EQ(h.VersionOk, c.VersionOk);
      EXPECT_EQ(h.Reachable, c.Reachable);
    }
  }
}

TEST(KnowledgeBase, MaskedTriggerURLHidesTheNamespace) {
  DirectConfig a;
  a.CypherURL = "https://kb.example";
  a.Namespace = "ns-secret";
  EXPECT_EQ(MaskedTriggerURL(a, "wf"), "https://kb.example/webhooks/named/***/wf/trigger");
  // An empty namespace shows as an empty segment, not as stars, so a missing setting stays
  // visible.
  a.Namespace.clear();
  EXPECT_EQ(MaskedTriggerURL(a, "wf"), "https://kb.example/webhooks/named//wf/trigger");
}

}  // namespace
}  // namespace collector
