/*
 * Tests the upload of changed files to an object store, from configuration and URL building to the
 * finished PUT. UploadChanged reads the files named by the events below a root folder and sends
 * them through an R2Client, under a key made from the content hash. FakeStore plays the remote
 * side: its GET answers whether an object is there, its PUT records body, type and token. Its
 * handlers run on server threads, so the tests take Mu before they look at the recorded data. A
 * hook on GET lets a test change a file in the middle of an upload.
 */
#include "collector/objectstore/upload.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "collector/base/sha256.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

using namespace std::chrono_literals;

// An in-process object store on 127.0.0.1: ranged GET and PUT, objects in a map.
class FakeStore {
 public:
  FakeStore() {
    Server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Runs before Mu is taken, so a slow hook does not hold up other requests and may lock Mu
      // itself.
      if (OnGet) OnGet();
      std::lock_guard lock(Mu);
      auto it = Objects.find(req.path);
      if (it == Objects.end()) {
        // A missing object must answer 404, since that is what leads the client on to the PUT.
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    Server.Put(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(Mu);
      Objects[req.path] = req.body;
      ContentTypes[req.path] = req.get_header_value("Content-Type");
      Auth = req.get_header_value("Authorization");
      res.status = 200;
    });
  }
  std::string Base() const { return Server.Url("/client/v4"); }
  // Gives the request path under which the PUT handler files an object, so tests can look it up in
  // the maps by key.
  static std::string Path(const std::string& key) {
    return "/client/v4/accounts/acc/r2/buckets/bkt/objects/" + key;
  }

  // Guards the maps and Auth, which server threads write. OnGet is read without it and so has to
  // be set before the first request.
  std::mutex Mu;
  std::map<std::string, std::string> Objects;
  std::map<std::string, std::string> ContentTypes;
  std::string Auth;
  std::function<void()> OnGet;
  // Last, so it stops before what its handlers use goes away.
  testing_support::LoopbackServer Server;
};

// Hash and size are the true ones for the content, so an upload fails the hash check only if the
// file changes afterwards.
Event addedEvent(const std::string& path, const std::string& content) {
  const std::string hex = base::Sha256Hex(content);
  return {EventType::Added, path, "", "sha256:" + hex, static_cast<int64_t>(content.size())};
}

// A slash inside the account is escaped to %2F, but slashes in the key separate segments and stay,
// even doubled or trailing ones. An empty base selects the public Cloudflare address, and a
// trailing slash on the base is not doubled. Non-ASCII text is escaped byte by byte, so one
// Chinese character becomes three escapes.
TEST(R2Client, ObjectURLEscapesEachSegment) {
  struct Case {
    std::string Base, Account, Bucket, Key, Want;
  } cases[] = {
      {"", "acc", "bkt", "raw/ab12",
       "https://api.cloudflare.com/client/v4/accounts/acc/r2/buckets/bkt/objects/raw/ab12"},
      {"http://h:1/v4/", "acc", "bkt", "raw/x", "http://h:1/v4/accounts/acc/r2/buckets/bkt/objects/raw/x"},
      {"http://h:1/v4", "a/b", "my bucket", "raw/x",
       "http://h:1/v4/accounts/a%2Fb/r2/buckets/my%20bucket/objects/raw/x"},
      {"http://h", "a", "b", "dir/a b?#%.txt",
       "http://h/accounts/a/r2/buckets/b/objects/dir/a%20b%3F%23%25.txt"},
      {"http://h", "a", "b", "keep-_.~$&+:=@/esc!*'();,",
       "http://h/accounts/a/r2/buckets/b/objects/keep-_.~$&+:=@/esc%21%2A%27%28%29%3B%2C"},
      {"http://h", "a", "b", "中/", "http://h/accounts/a/r2/buckets/b/objects/%E4%B8%AD/"},
      {"http://h", "a", "b", "//x", "http://h/accounts/a/r2/buckets/b/objects///x"},
  };
  for (const Case& c : cases) {
    R2Client client({c.Account, "tok", c.Bucket, c.Base});
    EXPECT_EQ(client.ObjectUrl(c.Key), c.Want) << "base " << c.Base << " key " << c.Key;
  }
}

// Empty counts as missing, just like unset. One error lists all the missing names in the fixed
// order account, token, bucket, whichever of them are absent.
TEST(R2Config, MissingVariablesAreNamedInOrder) {
  struct Case {
    const char *Account, *Token, *Bucket;
    std::string Want;  // empty: loads
  } cases[] = {
      {"a", "t", "b", ""},
      {nullptr, "t", nullptr,
       "R2 上傳缺環境變數：CF_ACCOUNT_ID, R2_BUCKET（設定只走環境變數，絕不寫進 repo/code）"},
      {"", "", "",
       "R2 上傳缺環境變數：CF_ACCOUNT_ID, CF_API_TOKEN, R2_BUCKET（設定只走環境變數，絕不寫進 repo/code）"},
      {"a", nullptr, "b", "R2 上傳缺環境變數：CF_API_TOKEN（設定只走環境變數，絕不寫進 repo/code）"},
  };
  // Null means unset. Each case sets or unsets all the variables, so nothing carries over from the
  // case before.
  auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("CF_ACCOUNT_ID", c.Account);
    set("CF_API_TOKEN", c.Token);
    set("R2_BUCKET", c.Bucket);
    set("CF_API_BASE", " http://x/ ");
    auto got = LoadR2ConfigFromEnv();
    if (c.Want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->APIBase, " http://x/ ");  // taken as it is
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
  for (const char* name : {"CF_ACCOUNT_ID", "CF_API_TOKEN", "R2_BUCKET", "CF_API_BASE"}) ::unsetenv(name);
}

// The lookup ignores case and returns an empty string for an unknown or empty extension; choosing
// a fallback type is left to the caller.
TEST(MediaTypes, DocumentTypesAndUnknowns) {
  EXPECT_EQ(MediaTypeByExtension(".pdf"), "application/pdf");
  EXPECT_EQ(MediaTypeByExtension(".PDF"), "application/pdf");
  EXPECT_EQ(MediaTypeByExtension(".docx"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(MediaTypeByExtension(".xlsx"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(MediaTypeByExtension(".csv"), "text/csv");
  EXPECT_EQ(MediaTypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(MediaTypeByExtension(""), "");

  std::vector<std::pair<std::string, std::string>> table;
  // The input covers a full comment line, a trailing comment, a type without extensions, which
  // adds no row, and an upper-case extension on a line ending in CRLF.
  ParseMimeTypes(
      "# comment line\n"
      "text/markdown\tmd markdown # trailing comment\n"
      "application/x-lone\n"
      "text/x-md\tMD\r\n",
      table);
  // Extensions come out in lower case with a dot, in file order. The second .md row stays, so the
  // parser itself does not settle duplicates.
  std::vector<std::pair<std::string, std::string>> want = {
      {".md", "text/markdown"}, {".markdown", "text/markdown"}, {".md", "text/x-md"}};
  EXPECT_EQ(table, want);
}

// The limit is the length divided by 256 KiB per second, but at least 120s. 30 MiB is the point
// where both agree: 30 * 1024 / 256 = 120. One GiB gives 1048576 / 256 = 4096s.
TEST(R2Client, PutTimeoutGrowsWithLength) {
  EXPECT_EQ(PutTimeout(0), 120s);
  EXPECT_EQ(PutTimeout(30LL << 20), 120s);
  EXPECT_EQ(PutTimeout(1LL << 30), 4096s);
  EXPECT_EQ(PutTimeout(2LL << 30), 8192s);
}

TEST(UploadChanged, StreamsTheFileWithItsTypeAndToken) {
  FakeStore store;
  testing_support::TempDir dir;
  std::string big(3 << 20, '\0');
  // With i * 7 alone the bytes would repeat every 256. Adding i / 4096 makes neighbouring
  // 4096-byte blocks differ, so a block sent twice or out of order would show in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  dir.Write("sub/big.pdf", big);
  dir.Write("a.unknownext", "x");
  const Event big_event = addedEvent("sub/big.pdf", big);
  const Event other = addedEvent("a.unknownext", "x");
  // No file r.md is written: a rename needs no upload and gets no result, so two results come back
  // for three events and results[0] belongs to big.pdf.
  const Event renamed{EventType::Renamed, "r.md", "old.md", "sha256:00", std::nullopt};

  R2Client client({"acc", "secret-token", "bkt", store.Base()});
  auto results = UploadChanged(dir.Path(), {renamed, big_event, other}, client);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Status, UploadStatus::Uploaded) << results[0].Error;
  EXPECT_EQ(results[1].Status, UploadStatus::Uploaded) << results[1].Error;
  std::lock_guard lock(store.Mu);
  // substr(7) cuts off "sha256:", leaving the hex digits that follow raw/ in the key.
  EXPECT_EQ(store.Objects[FakeStore::Path("raw/" + big_event.SourceHash.substr(7))], big);
  EXPECT_EQ(store.ContentTypes[FakeStore::Path("raw/" + big_event.SourceHash.substr(7))], "application/pdf");
  EXPECT_EQ(store.ContentTypes[FakeStore::Path("raw/" + other.SourceHash.substr(7))],
            "application/octet-stream");
  EXPECT_EQ(store.Auth, "Bearer secret-token");
}

// A file rewritten after the re-hash but while its upload is under way must
// not end up stored under the key of its old content.
TEST(UploadChanged, ContentChangedDuringUploadIsNotStored) {
  FakeStore store;
  testing_support::TempDir dir;
  // Old and new content are both 1 MiB, so the length cannot give the change away and only the
  // hash can.
  const std::string before(1 << 20, 'a');
  const auto file = dir.Write("doc.md", before);
  const Event e = addedEvent("doc.md", before);
  // Rewrites the file on the server thread while the client still waits for the answer to its GET,
  // which puts the change ahead of the PUT.
  store.OnGet = [&] { dir.Write("doc.md", std::string(1 << 20, 'b')); };

  R2Client client({"acc", "tok", "bkt", store.Base()});
  auto results = UploadChanged(dir.Path(), {e}, client);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, UploadStatus::Failed);
  EXPECT_EQ(results[0].Error, "檔案在掃描後被改動（hash 不符 key），本輪不上傳；下輪重掃會帶新 hash");
  // Gives the server a moment to finish with a broken-off PUT, so that an object stored late would
  // still be noticed.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(store.Mu);
  EXPECT_EQ(store.Objects.count(FakeStore::Path("raw/" + e.SourceHash.substr(7))), 0u);
}

// Here the file shrinks from 1 MiB to 5 bytes, so fewer bytes can be read than the event's size
// says. The result must be Failed with nothing stored under the old key; the error text is left
// open.
TEST(UploadChanged, ShorterFileDuringUploadIsNotStored) {
  FakeStore store;
  testing_support::TempDir dir;
  const std::string before(1 << 20, 'a');
  dir.Write("doc.md", before);
  const Event e = addedEvent("doc.md", before);
  store.OnGet = [&] { dir.Write("doc.md", "short"); };

  R2Client client({"acc", "tok", "bkt", store.Base()});
  auto results = UploadChanged(dir.Path(), {e}, client);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, UploadStatus::Failed);
  std::lock_guard lock(store.Mu);
  EXPECT_EQ(store.Objects.count(FakeStore::Path("raw/" + e.SourceHash.substr(7))), 0u);
}

}  // namespace
}  // namespace collector
