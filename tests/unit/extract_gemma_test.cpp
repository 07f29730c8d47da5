/*
 * Runs the Gemma extraction against an HTTP server on the loopback address. A test sets the
 * server's status, body and delay, runs the extraction on a document under a temporary root, then
 * checks the returned card path or error, the card file on disk and the request the server
 * recorded. Server state has to be set before the run that should see it, and card files or
 * recorded requests are cleared where a leftover could decide the next case. The closing tests
 * call the base URL lookup and the answer trimming directly, with no server.
 */
#include "collector/extract/gemini.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "collector/convert/convert.hpp"
#include "collector/extract/claude.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace collector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Reads in binary so that newlines compare byte for byte. A missing file gives an empty string,
// not an error, so a card that was never written shows up as a content mismatch.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, closed at the end of the statement, so the whole text is on disk
// before the code under test opens the file.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An answer of the generateContent shape with the given parts.
std::string answerWith(const json& parts) {
  return json{{"candidates", json::array({json{{"content", json{{"parts", parts}, {"role", "model"}}}}})}}
      .dump();
}

// A stand-in generateContent endpoint on 127.0.0.1.
class FakeGemini {
 public:
  // The handler reads the public fields when a request arrives, not when it is registered, so one
  // server can give a different answer to each run of a test.
  FakeGemini() {
    server_.Post(R"(/v1beta/models/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      if (Delay.count() > 0) std::this_thread::sleep_for(Delay);
      res.status = Status;
      res.set_content(Reply, "application/json");
    });
  }
  // Stops the server while the fields its handler reads are still alive.
  ~FakeGemini() { server_.Stop(); }
  std::string Url() const { return server_.Url(); }
  size_t Requests() const { return server_.Requests().size(); }
  // With nothing recorded this gives a blank entry, so a test fails on a field comparison instead
  // of calling back() on an empty vector.
  testing_support::LoopbackServer::Seen Last() const {
    auto seen = server_.Requests();
    return seen.empty() ? testing_support::LoopbackServer::Seen{} : seen.back();
  }
  void Forget() { server_.ClearRequests(); }

  int Status = 200;
  std::string Reply;
  // Slept before the answer is filled in; zero skips the sleep.
  std::chrono::milliseconds Delay{0};

 private:
  testing_support::LoopbackServer server_;
};

class ExtractWithGemmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path();
    // The text carries the characters <, > and & and a final newline on purpose: the first test
    // checks how the request escapes the former and that the latter is dropped.
    writeFile(root_ / "docs" / "週報.md", "本週營收 <100> 萬 & 成長\n");
  }

  // An empty base_url selects the fake server, so only a non-empty one can send the run elsewhere.
  // An empty model is passed on as it is, which leaves the choice to the extractor's default.
  base::Result<std::vector<std::string>> Run(const std::string& rel = "docs/週報.md",
                                             const std::string& model = "",
                                             const std::string& base_url = "") {
    return ExtractWithGemma(
        client_, {.BaseURL = base_url.empty() ? gemini_.Url() : base_url, .APIKey = "key-1", .Model = model},
        root_.string(), rel);
  }
  fs::path Card(const std::string& page = "週報") { return root_ / kCardsDir / (page + ".md"); }

  FakeGemini gemini_;
  platform::HttpClient client_{5s};
  testing_support::TempDir dir_;
  fs::path root_;
};

TEST_F(ExtractWithGemmaTest, WritesTheCardFromTheRequestItSent) {
  // The answer ends in lines holding only a space or a tab; the card must lose them all and end in
  // exactly one newline.
  gemini_.Reply = answerWith(json::array({{{"text", "# 週報\n## 一句話定義\n營收報告\n \n\t\n"}}}));
  auto cards = Run();
  ASSERT_TRUE(cards) << cards.error().Message();
  EXPECT_EQ(*cards, std::vector<std::string>{"system-dev/wiki/cards/週報.md"});
  EXPECT_EQ(readAll(Card()), "# 週報\n## 一句話定義\n營收報告\n");
  struct stat st;
  ASSERT_EQ(::stat(Card().c_str(), &st), 0);
  // Group and other write bits are masked out on both sides, so 0664 passes as 0644 does. Owner
  // read and write and everybody's read are still required.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  EXPECT_EQ(gemini_.Requests(), 1u);
  EXPECT_EQ(gemini_.Last().Path, "/v1beta/models/gemma-4-31b-it:generateContent");
  EXPECT_EQ(gemini_.Last().Header("x-goog-api-key"), "key-1");
  EXPECT_EQ(gemini_.Last().Header("Content-Type"), "application/json");
  std::string prompt =
      "把以下原稿重寫成定稿知識卡（正體中文）。直接輸出卡片本身：第一行必須是「# 週報」，"
      "不要任何前言、思考過程、英文草稿或說明。格式：\n# 週報\n## 一句話定義\n（一行）\n## 要點\n"
      "- （3-12 條，具體、含數字條件）\n## 關鍵實體\n- **實體名** — 一句說明\n## 關聯\n"
      "- 實體A >> 謂詞 >> 實體B（3-8 行，用上面實體名）\n\n原稿：\n本週營收 <100> 萬 & 成長";
  std::string escaped = prompt;
  // Each replacement steps past the text it just inserted. No replacement contains a character
  // that a later pair looks for, so nothing is escaped twice.
  for (auto [from, to] : {std::pair{"\n", "\\n"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}}) {
    for (size_t at = 0; (at = escaped.find(from, at)) != std::string::npos; at += std::string(to).size()) {
      escaped.replace(at, std::string(from).size(), to);
    }
  }
  // Compared as raw bytes, which also fixes the key order: temperature comes before
  // maxOutputTokens, an order that a default nlohmann::json object, sorted by key, would not give.
  EXPECT_EQ(gemini_.Last().Body,
            "{\"contents\":[{\"parts\":[{\"text\":\"" + escaped +
                "\"}]}],\"generationConfig\":{\"temperature\":0.2,\"maxOutputTokens\":8192}}");
}

// The rule under test: of the parts that are not marked as thought and whose text is not empty,
// the last one becomes the card. Position alone does not decide, so a trailing thought or empty
// text falls back to the part before it.
TEST_F(ExtractWithGemmaTest, ChoosesTheLastUsablePart) {
  struct Case {
    std::string Name;
    json Parts;
    std::string Card;  // empty: the no-usable-text error
  } cases[] = {
      {"thought only", json::array({{{"thought", true}, {"text", "# 週報\n草稿"}}}), ""},
      {"thought then text",
       json::array({{{"thought", true}, {"text", "# 週報\n想"}}, {{"text", "# 週報\n正文"}}}),
       "# 週報\n正文\n"},
      {"two texts", json::array({{{"text", "# 週報\n第一"}}, {{"text", "# 週報\n第二"}}}), "# 週報\n第二\n"},
      {"text then thought",
       json::array({{{"text", "# 週報\n正文"}}, {{"thought", true}, {"text", "# 週報\n想"}}}),
       "# 週報\n正文\n"},
      {"empty last text", json::array({{{"text", "# 週報\n正文"}}, {{"text", ""}}}), "# 週報\n正文\n"},
      {"thought false", json::array({{{"thought", false}, {"text", "# 週報\n明說"}}}), "# 週報\n明說\n"},
      {"no parts", json::array(), ""},
  };
  for (const Case& c : cases) {
    // Removes the card of the previous case; otherwise the check that no card exists would fail
    // after a successful one.
    fs::remove_all(root_ / "system-dev");
    gemini_.Reply = answerWith(c.Parts);
    auto r = Run();
    if (c.Card.empty()) {
      ASSERT_FALSE(r) << c.Name;
      EXPECT_EQ(r.error().Message(), "Gemini 回應沒有可用文字（thought-only 或空回應）") << c.Name;
      EXPECT_FALSE(fs::exists(Card())) << c.Name;
    } else {
      ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
      EXPECT_EQ(readAll(Card()), c.Card) << c.Name;
    }
  }
  // These are valid JSON with nothing to use in them, and a bare null counts as such. They get the
  // no-text error, not the parse error.
  for (std::string reply : {"{}", R"({"candidates":[]})", "null"}) {
    gemini_.Reply = reply;
    auto r = Run();
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(r.error().Message(), "Gemini 回應沒有可用文字（thought-only 或空回應）") << reply;
  }
  // Only the first candidate is looked at.
  gemini_.Reply =
      json{{"candidates",
            json::array({json{{"content", json{{"parts", json::array()}}}},
                         json{{"content", json{{"parts", json::array({{{"text", "# 週報"}}})}}}}})}}
          .dump();
  EXPECT_FALSE(Run());
}

// Text before the page's own heading is dropped. Without that heading the answer is kept only if
// it starts with "#", so "# Another title" passes, while the third answer fails although a "## 要點"
// line follows its preface.
TEST_F(ExtractWithGemmaTest, CutsTheAnswerDownToTheCard) {
  struct Case {
    std::string Answer;
    std::string Card;  // empty: not a card
  } cases[] = {
      {"好的，以下是卡片：\n\n# 週報\n## 一句話定義\n摘要\n", "# 週報\n## 一句話定義\n摘要\n"},
      {"# Another title\n內容\n\n\n", "# Another title\n內容\n"},
      {"Sure! Here is the card.\n## 要點\n- x", ""},
      {"  \n# 週報\n內容", "# 週報\n內容\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "system-dev");
    gemini_.Reply = answerWith(json::array({{{"text", c.Answer}}}));
    auto r = Run();
    if (c.Card.empty()) {
      ASSERT_FALSE(r) << c.Answer;
      // The message quotes the answer after trimming, hence the added newline that the answer
      // itself does not have.
      EXPECT_EQ(r.error().Message(), "萃出內容不像卡片（未以 # 開頭）：" + c.Answer + "\n");
      EXPECT_FALSE(fs::exists(root_ / kCardsDir)) << "nothing may be written";
    } else {
      ASSERT_TRUE(r) << c.Answer << ": " << r.error().Message();
      EXPECT_EQ(readAll(Card()), c.Card);
    }
  }
}

// The quoted body is cut by characters, not bytes: 錯 takes three bytes in UTF-8, so 300 of the 400
// characters are 900 bytes, and a 300-byte cut would keep only 100.
TEST_F(ExtractWithGemmaTest, HttpErrorsQuoteTheBodyAndAreNotRetried) {
  std::string long_body;
  for (int i = 0; i < 400; ++i) long_body += "錯";
  for (int status : {429, 500}) {
    // Clears the record so that the count of one below belongs to this status alone and shows
    // there was no second attempt.
    gemini_.Forget();
    gemini_.Status = status;
    gemini_.Reply = long_body;
    auto r = Run();
    ASSERT_FALSE(r);
    std::string first300;
    for (int i = 0; i < 300; ++i) first300 += "錯";
    EXPECT_EQ(r.error().Message(), "Gemini API HTTP " + std::to_string(status) + "：" + first300);
    EXPECT_EQ(gemini_.Requests(), 1u);
  }
}

// A busy answer sets the pace its keeper tells: no request before its
// Retry-After (capped at 5 minutes), then one at a time for 2 minutes.
TEST_F(ExtractWithGemmaTest, ABusyAnswerSetsThePace) {
  gemini_.Status = 503;
  gemini_.Reply = "busy";
  // A missing value and the HTTP date form both fall back to five seconds; 9999 is cut to 300.
  struct Case {
    const char* RetryAfter;
    std::chrono::seconds Pause;
  } cases[] = {{"7", 7s}, {"", 5s}, {"Wed, 21 Oct 2026 07:28:00 GMT", 5s}, {"9999", 300s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.RetryAfter);
    ModelPaceKeeper pace;
    // Taken before the call, so the lower bound holds however slow the machine is. The upper bound
    // allows five seconds of slack: for "7", Resume must lie between 7 and 12 seconds after this
    // point.
    const auto before = std::chrono::steady_clock::now();
    pace.Busy(c.RetryAfter);
    const ModelPace now = pace.Now();
    EXPECT_GE(now.Resume, before + c.Pause);
    EXPECT_LT(now.Resume, before + c.Pause + 5s);
    EXPECT_GE(now.OneUntil, before + 2min);
  }
  ModelPaceKeeper pace;
  ASSERT_FALSE(MakeGemmaCard(client_, {.BaseURL = gemini_.Url(), .APIKey = "k", .Model = ""}, "docs/週報.md",
                             "text", &pace));
  EXPECT_GT(pace.Now().Resume, std::chrono::steady_clock::now()) << "the 503 reached the keeper";
  gemini_.Status = 500;
  // A fresh keeper is needed, since the first one already holds the pause from the 503. Its Resume
  // must stay at the clock's zero point.
  ModelPaceKeeper calm;
  ASSERT_FALSE(MakeGemmaCard(client_, {.BaseURL = gemini_.Url(), .APIKey = "k", .Model = ""}, "docs/週報.md",
                             "text", &calm));
  EXPECT_EQ(calm.Now().Resume, std::chrono::steady_clock::time_point{}) << "a failure is no busy answer";
}

TEST_F(ExtractWithGemmaTest, BodiesThatDoNotDecode) {
  // Covers broken JSON and also well-formed JSON with a wrong type: a string for thought, an
  // object for candidates, a number for text. Wrong types are parse errors, unlike the absent
  // values that lead to the no-text error.
  for (std::string reply :
       {"<html>busy</html>", "", R"({"candidates":[{"content":{"parts":[{"text":"# 週報)",
        R"({"candidates":[{"content":{"parts":[{"thought":"yes","text":"# 週報"}]}}]})",
        R"({"candidates":{"content":{}}})", R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})"}) {
    gemini_.Reply = reply;
    auto r = Run();
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(r.error().Message().rfind("Gemini 回應解析失敗：", 0), 0u) << r.error().Message();
    // The message must carry some detail after the fixed prefix.
    EXPECT_GT(r.error().Message().size(), std::string("Gemini 回應解析失敗：").size());
  }
  EXPECT_FALSE(fs::exists(root_ / kCardsDir));
}

TEST_F(ExtractWithGemmaTest, TimeOutIsAConnectionFailure) {
  platform::HttpClient quick(300ms);
  gemini_.Delay = 1500ms;
  gemini_.Reply = answerWith(json::array({{{"text", "# 週報"}}}));
  auto start = std::chrono::steady_clock::now();
  auto r = ExtractWithGemma(quick, {.BaseURL = gemini_.Url(), .APIKey = "key-1", .Model = ""}, root_.string(),
                            "docs/週報.md");
  // The bound lies below the server's 1500 ms delay, so passing it means the client gave up by
  // itself and did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("Gemini API 連線失敗：", 0), 0u) << r.error().Message();
  // The connection prefix is only added to the message; the error keeps its Timeout kind.
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::Timeout);
}

TEST_F(ExtractWithGemmaTest, FailuresBeforeTheRequest) {
  // An empty key fails before anything else, even for a missing document.
  auto r = ExtractWithGemma(client_, {.BaseURL = gemini_.Url(), .APIKey = "", .Model = ""}, root_.string(),
                            "missing.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "gemma 萃取路需要 gemini_api_key（config）");

  r = Run("missing.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("讀原稿失敗：", 0), 0u) << r.error().Message();
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::NotExist);

  writeFile(root_ / "a" / "tool.exe", "MZ");
  r = Run("a/tool.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("轉檔失敗（a/tool.exe）：", 0), 0u) << r.error().Message();
  // The converter's error can still be recognised after the file name and prefix are put around
  // it.
  EXPECT_TRUE(r.error().Is(ErrUnsupportedFormat()));

  // Counts over the whole test: none of the three failures reached the server.
  EXPECT_EQ(gemini_.Requests(), 0u);
}

TEST_F(ExtractWithGemmaTest, ModelNameAndEmptyPlainText) {
  writeFile(root_ / "notes" / "empty.txt", "");
  gemini_.Reply = answerWith(json::array({{{"text", "# empty\n"}}}));
  auto r = Run("notes/empty.txt", "gemini-2.5-flash");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(gemini_.Last().Path, "/v1beta/models/gemini-2.5-flash:generateContent");
  auto body = json::parse(gemini_.Last().Body);
  std::string prompt = body["contents"][0]["parts"][0]["text"];
  // An empty document is not an error; the prompt simply ends after the source heading.
  EXPECT_TRUE(prompt.ends_with("\n\n原稿：\n")) << prompt;
}

// A card is named after the document's file name without its folder, so the second run replaces
// the first run's card and reports the same path.
TEST_F(ExtractWithGemmaTest, SamePageNameSharesOneCardFile) {
  writeFile(root_ / "a" / "report.md", "first");
  writeFile(root_ / "b" / "report.md", "second");
  gemini_.Reply = answerWith(json::array({{{"text", "# report\nA"}}}));
  ASSERT_TRUE(Run("a/report.md"));
  gemini_.Reply = answerWith(json::array({{{"text", "# report\nB"}}}));
  auto r = Run("b/report.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"system-dev/wiki/cards/report.md"});
  EXPECT_EQ(readAll(Card("report")), "# report\nB\n");
}

// The space in the scheme makes the address unparsable. That is a Parse error and must not be
// worded as a failed connection.
TEST_F(ExtractWithGemmaTest, BadBaseUrlIsReturnedUnchanged) {
  auto r = Run("docs/週報.md", "", "ht tp://bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::Parse);
  EXPECT_EQ(r.error().Message().find("Gemini API 連線失敗"), std::string::npos) << r.error().Message();
}

TEST(GeminiBaseURL, PublicUnlessTheDevelopmentSettingIsSet) {
  std::string old = getenv("OSTREL_GEMINI_BASE_URL") ? getenv("OSTREL_GEMINI_BASE_URL") : "";
  unsetenv("OSTREL_GEMINI_BASE_URL");
  EXPECT_EQ(GeminiBaseURL(), "https://generativelanguage.googleapis.com");
  setenv("OSTREL_GEMINI_BASE_URL", "http://127.0.0.1:9/", 1);
  // The trailing slash is dropped, so a path beginning with "/" can be appended without doubling
  // it.
  EXPECT_EQ(GeminiBaseURL(), "http://127.0.0.1:9");
  setenv("OSTREL_GEMINI_BASE_URL", old.c_str(), 1);
}

// The search is for the last "# " plus page name anywhere in the text, not only at the start of a
// line, so a mention inside a sentence wins over the real heading above it. Without a match the
// whole text stays, trimmed at both ends, and even an empty answer gets its final newline.
TEST(CleanGemmaCard, LastHeadingWins) {
  struct Case {
    std::string Answer, Page, Card;
  } cases[] = {
      {"# 週報\n## 週報\n內容", "週報", "# 週報\n內容\n"},  // inside "## 週報": starts at its second "#"
      {"# 週報\n引用 # 週報 在這", "週報", "# 週報 在這\n"},
      {"前言 # 週報\n內容\n\n  ", "週報", "# 週報\n內容\n"},
      {"\n\n沒有標題\n\n", "週報", "沒有標題\n"},
      {"", "週報", "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanGemmaCard(c.Answer, c.Page), c.Card) << c.Answer;
}

}  // namespace
}  // namespace collector
