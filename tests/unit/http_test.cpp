/*
 * Runs HttpClient::Do against a loopback server living in the test process and checks both ends of
 * the exchange. Handlers record what arrived in captured locals, and the test body reads them once
 * Do has returned. The results come in three shapes: an error when no response was obtained, a
 * response marked Truncated or ReadError when its body is incomplete, and a plain response
 * whatever its status. The last test shares one client between threads to see how it orders their
 * requests.
 */
#include "collector/platform/http.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_support::LoopbackServer;
using testing_support::TempDir;

TEST(HttpClient, GetSendsHeadersAndReturnsAnyStatus) {
  LoopbackServer srv;
  std::string seen_key;
  srv.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    seen_key = req.get_header_value("X-Api-Key");
    // An error status is still an answer: Do has to return it as a result with its headers and
    // body, not as an error.
    res.status = 404;
    res.set_header("X-Reply", "yes");
    res.set_content("{}", "application/json");
  });
  HttpClient client(5s);
  HttpRequest req;
  req.Url = srv.Url("/health");
  req.Headers = {{"X-Api-Key", "k1"}};
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, 404);
  EXPECT_EQ(res->Body, "{}");
  // Set as "X-Reply" and asked for in lower case, so the lookup has to ignore case.
  EXPECT_EQ(res->Header("x-reply"), "yes");
  EXPECT_EQ(res->Header("Content-Type"), "application/json");
  EXPECT_FALSE(res->Truncated);
  EXPECT_FALSE(res->ReadError);
  EXPECT_EQ(seen_key, "k1");
}

TEST(HttpClient, PostSendsTheBodyAndReusesTheConnection) {
  LoopbackServer srv;
  std::vector<std::string> bodies, types;
  // The peer port stands for the connection: requests sent over one kept-alive socket show the
  // same port, so the set stays at one element.
  std::set<int> client_ports;
  srv.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    bodies.push_back(req.body);
    types.push_back(req.get_header_value("Content-Type"));
    client_ports.insert(req.remote_port);
    res.status = 201;
  });
  HttpClient client(5s);
  // The first body holds a literal backslash escape that must arrive byte for byte, not decoded to
  // "<". The empty one must still be sent as a POST and must not cost the connection.
  for (const std::string& body :
       std::vector<std::string>{"{\"a\":\"\\u003c\"}", "", std::string(100000, 'z')}) {
    HttpRequest req;
    req.Method = "POST";
    req.Url = srv.Url("/hook");
    req.Headers = {{"Content-Type", "application/json"}};
    req.Body = body;
    auto res = client.Do(req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Status, 201);
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "{\"a\":\"\\u003c\"}");
  EXPECT_EQ(bodies[1], "");
  EXPECT_EQ(bodies[2].size(), 100000u);
  EXPECT_EQ(types[0], "application/json");
  EXPECT_EQ(client_ports.size(), 1u) << "each request opened a new connection";
}

TEST(HttpClient, PutStreamsAFileInChunks) {
  LoopbackServer srv;
  std::string received;
  std::string length_header, range_header;
  srv.Put("/objects/raw/x", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    length_header = req.get_header_value("Content-Length");
    res.status = 200;
  });
  TempDir dir;
  const fs::path file = dir / "upload";
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading below.
  std::ofstream(file, std::ios::binary) << content;

  std::ifstream in(file, std::ios::binary);
  size_t calls = 0, largest = 0;
  BodyReader file_body = StreamBody(in);
  HttpRequest req;
  req.Method = "PUT";
  req.Url = srv.Url("/objects/raw/x");
  // Wraps the file reader to observe it: counts the calls and keeps the largest piece, passing
  // data and errors through unchanged. It captures by reference, so those locals have to live
  // until Do returns.
  req.BodySource = [&](std::span<char> buf) {
    ++calls;
    auto n = file_body(buf);
    if (n) largest = std::max(largest, *n);
    return n;
  };
  req.BodyLength = static_cast<int64_t>(content.size());
  HttpClient client(10s);
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(length_header, std::to_string(content.size()));
  // Compared as a bool, so a mismatch does not print two strings of 300000 bytes.
  EXPECT_TRUE(received == content);
  // More than two calls, and no single piece as large as the whole content, together show that the
  // file was not read in one go.
  EXPECT_GT(calls, 2u);
  EXPECT_LT(largest, content.size());
}

TEST(HttpClient, BodyReaderErrorAbortsTheRequest) {
  LoopbackServer srv;
  bool reached = false;
  srv.Put("/x", [&](const httplib::Request&, httplib::Response&) { reached = true; });
  HttpRequest req;
  req.Method = "PUT";
  req.Url = srv.Url("/x");
  // Promises 1000 bytes while the reader fails on its first call, so the server never gets a full
  // body to hand to the handler.
  req.BodyLength = 1000;
  req.BodySource = [](std::span<char>) -> base::Result<size_t> { return base::Fail("disk gone"); };
  HttpClient client(5s);
  auto res = client.Do(req);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("disk gone"), std::string::npos) << res.error().Message();
  EXPECT_FALSE(reached);
}

TEST(HttpClient, ResponseBodyIsCutAtTheCap) {
  LoopbackServer srv;
  srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(200000, 'b'), "text/plain");
  });
  srv.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1024, 'e'), "text/plain");
  });
  HttpClient client(5s);
  // Truncated means bytes were left out, not that the cap was reached: 1024 bytes under a cap of
  // 1024 are complete, under 1023 they lose one. A cap of 0 is a real limit that keeps nothing,
  // not "unlimited".
  struct Case {
    std::string Path;
    size_t Cap;
    size_t Want;
    bool Truncated;
  } cases[] = {
      {"/big", 1024, 1024, true},
      {"/exact", 1024, 1024, false},
      {"/exact", 1023, 1023, true},
      {"/big", 0, 0, true},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.Url = srv.Url(c.Path);
    req.MaxResponseBytes = c.Cap;
    auto res = client.Do(req);
    ASSERT_TRUE(res) << c.Path << " " << c.Cap << ": " << res.error().Message();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body.size(), c.Want) << c.Path << " " << c.Cap;
    EXPECT_EQ(res->Truncated, c.Truncated) << c.Path << " " << c.Cap;
  }
}

TEST(HttpClient, TimeOutCoversTheWholeExchange) {
  LoopbackServer srv;
  srv.Get("/slow-headers", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  srv.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
    // The provider is asked again as long as the declared 1000 bytes are not all sent. The first
    // call, at offset 0, writes ten; the next stalls past the client's limit and then gives up.
    res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("0123456789", 10);
        return true;
      }
      std::this_thread::sleep_for(1500ms);
      return false;
    });
  });
  HttpClient client(300ms);
  HttpRequest req;
  req.Url = srv.Url("/slow-headers");
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(req);
  // 1200ms lies between the client's 300ms limit and the handler's 1500ms sleep, so passing means
  // that Do gave up by itself and did not wait for the late reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Kind(), base::ErrorKind::Timeout) << res.error().Message();

  // Headers came in time, the body did not: what arrived is kept.
  req.Url = srv.Url("/slow-body");
  res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "0123456789");
  ASSERT_TRUE(res->ReadError);
  EXPECT_EQ(res->ReadError->Kind(), base::ErrorKind::Timeout);
}

TEST(HttpClient, FailuresBeforeAResponse) {
  // Takes a port that was just in use and lets its server go out of scope, so that connecting to
  // it is expected to fail.
  int closed_port;
  {
    LoopbackServer srv;
    closed_port = srv.Port();
  }
  HttpClient client(2s);
  // A failed connection is Network; a URL that is malformed, empty or of another scheme is Parse.
  // The first path carries a secret segment, which the message check below looks for.
  struct Case {
    std::string Url;
    base::ErrorKind Kind;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/webhooks/named/secret-ns/flow/trigger",
       base::ErrorKind::Network},
      {"not a url", base::ErrorKind::Parse},
      {"ftp://127.0.0.1/file", base::ErrorKind::Parse},
      {"", base::ErrorKind::Parse},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.Method = "POST";
    req.Url = c.Url;
    auto res = client.Do(req);
    ASSERT_FALSE(res) << c.Url;
    EXPECT_EQ(res.error().Kind(), c.Kind) << c.Url << ": " << res.error().Message();
    EXPECT_EQ(res.error().Message().find("secret-ns"), std::string::npos) << res.error().Message();
  }
}

TEST(HttpClient, SharedClientServesThreadsOneAtATime) {
  LoopbackServer srv;
  std::atomic<int> inside{0}, most{0};
  srv.Get("/n", [&](const httplib::Request&, httplib::Response& res) {
    // Counts the handlers running right now. The sleep holds each one open for 20ms, long enough
    // for overlapping requests to be seen together.
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);
    --inside;
    res.set_content("ok", "text/plain");
  });
  HttpClient client(5s);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        HttpRequest req;
        req.Url = srv.Url("/n");
        auto res = client.Do(req);
        // Worker threads just count successes; the checks wait until all have joined. Four threads
        // with three requests give 12.
        if (res && res->Body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 12);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace platform
