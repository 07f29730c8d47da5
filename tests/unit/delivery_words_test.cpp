/*
 * Checks the plain wording given to failed deliveries, first from hand-made errors, then from real
 * failures over loopback sockets. The second test sends posts through KnowledgeBase to a closed
 * port, a silent server, an unknown host and a server that refuses the key, so it also covers how
 * transport errors are sorted before they are worded. The health check has to use the same words.
 */
#include "collector/direct/delivery_words.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "collector/direct/knowledge_base.hpp"
#include "collector/platform/http.hpp"
#include "tests/support/loopback_server.hpp"

namespace collector {
namespace {

using namespace std::chrono_literals;

// Holds just enough to address a post: server, namespace and key.
DirectConfig accountAt(const std::string& url) {
  DirectConfig cfg;
  cfg.CypherURL = url;
  cfg.Namespace = "ns";
  cfg.APIKey = "k";
  return cfg;
}

// A port on 127.0.0.1 with nobody listening (bound, never listened on).
struct ClosedPort {
  // The zeroed sin_port lets the kernel pick a free port, which getsockname reads back. Keeping Fd
  // open holds the port, so no other process can start listening there during the test.
  ClosedPort() {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(Fd); }
  int Fd;
  int Port;
};

// A server that takes the connection and never answers.
struct SilentServer {
  // The kernel completes connections for a listening socket by itself, without accept. The client
  // therefore connects and then waits in vain, which gives a timeout and not a refusal.
  SilentServer() {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(Fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(Fd); }
  int Fd;
  int Port;
};

TEST(DeliveryWordsTest, EachCauseInPlainWords) {
  // Status 0 goes with failures that brought no HTTP answer; those are told apart by cause, then
  // by kind. Of the answers, 401 and 403 share one text, while 500 keeps its own message.
  const base::Error http = base::Error::New("HTTP 500：boom");
  struct Case {
    int Status;
    base::Error Error;
    std::string Want;
  } cases[] = {
      {401, base::Error::New("HTTP 401：no"), "知識庫不接受這組金鑰——請重新登入"},
      {403, base::Error::New("HTTP 403：no"), "知識庫不接受這組金鑰——請重新登入"},
      {500, http, "HTTP 500：boom"},
      {0,
       base::Error::WithCause("POST https://kb: SSL certificate problem",
                              platform::ErrUntrustedCertificate()),
       "知識庫的憑證不受信任，連線已中止——請確認網址，或請管理員檢查憑證"},
      {0, base::Error::WithCause("POST http://kb: Could not resolve host", platform::ErrNameNotResolved()),
       "找不到知識庫的主機名稱——請確認網址與網路連線"},
      {0, base::Error::WithCause("POST http://kb: Connection refused", platform::ErrConnectionRefused()),
       "知識庫拒絕連線——服務可能沒有在執行"},
      {0, base::Error::New("POST http://kb: timed out", base::ErrorKind::Timeout), "知識庫逾時沒有回應"},
      {0, base::Error::New("POST http://kb: reset", base::ErrorKind::Network),
       "知識庫連不上：POST http://kb: reset"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainDeliveryError(c.Status, c.Error), c.Want) << c.Error.Message();
}

// The transfer library's failures reach the words through the client.
TEST(DeliveryWordsTest, RealFailuresOfAPost) {
  // These live to the end of the test, since the health check below uses the closed port again.
  ClosedPort closed;
  SilentServer silent;
  testing_support::LoopbackServer refusing;
  refusing.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("bad key", "text/plain");
  });
  // The short default keeps the silent case quick. The .invalid domain is reserved, so that name
  // has no address on the public network.
  struct Case {
    std::string Url;
    std::string Want;
    std::chrono::milliseconds Timeout = 300ms;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed.Port), "知識庫拒絕連線——服務可能沒有在執行"},
      {"http://127.0.0.1:" + std::to_string(silent.Port), "知識庫逾時沒有回應"},
      // A resolver may be slow to say no: time enough for it.
      {"http://ostrel-no-such-host.invalid", "找不到知識庫的主機名稱——請確認網址與網路連線", 10s},
      {"http://" + refusing.Address(), "知識庫不接受這組金鑰——請重新登入"},
  };
  for (const Case& c : cases) {
    KnowledgeBase kb(c.Timeout, c.Timeout);
    auto post = kb.Post(accountAt(c.Url), "wf", {{"a", "b"}});
    ASSERT_TRUE(post.Error) << c.Url;
    EXPECT_EQ(post.Error->Message(), c.Want) << c.Url;
  }
  // The health check tells why in the same words.
  KnowledgeBase kb(300ms, 300ms);
  KnowledgeBase::Health h = kb.CheckHealth("http://127.0.0.1:" + std::to_string(closed.Port));
  EXPECT_FALSE(h.Reachable);
  EXPECT_EQ(h.Problem, "知識庫拒絕連線——服務可能沒有在執行");
}

}  // namespace
}  // namespace collector
