// What the stand-in has received: knowledge-base pages per namespace,
// objects, trigger payloads, announced libraries, and the request log. All
// methods are safe to call from the server's worker threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/base/error.hpp"

namespace standin {

struct Page {
  std::string Kind;  // "card" or "text"
  std::string Workflow;
  std::string Path;
  std::string Library;
  std::string Content;
  bool ShapeOk = false;  // a card with the four sections in order
  int64_t Posts = 0;     // how often this page was posted
  int64_t Seq = 0;       // request number of the last post
  int64_t FirstAt = 0;   // when the page first arrived (Unix milliseconds)
  int64_t LastAt = 0;    // when it was last posted (Unix milliseconds)
};

struct Takedown {
  std::string PageName;
  std::string Path;
  bool Existed = false;
  int64_t Seq = 0;
  int64_t At = 0;  // Unix milliseconds
};

struct Namespace {
  std::map<std::string, Page> Pages;
  std::vector<Takedown> Takedowns;
};

struct ObjectInfo {
  std::string Account;
  std::string Bucket;
  std::string Key;
  int64_t Size = 0;
  std::string ContentType;
};

struct TriggerCall {
  int64_t Seq = 0;
  std::string Path;
  std::string Body;  // as received (a JSON object)
};

struct LibraryItem {
  std::string Name;
  std::string DisplayName;
};

// One logged request; `json` is its compact JSON line.
struct RequestRecord {
  int64_t Seq = 0;
  std::string Service;
  std::string Json;
};

class State {
 public:
  // `r2_dir` empty keeps objects in memory. `log_path` empty keeps the
  // request log in memory only.
  base::Status Open(const std::string& r2_dir, const std::string& log_path);

  int64_t NextSeq();

  // Knowledge base.
  void PutPage(const std::string& ns, const std::string& page_name, Page page);
  bool RemovePage(const std::string& ns, const std::string& page_name, const std::string& path, int64_t seq);
  std::map<std::string, Namespace> Pages() const;
  std::optional<Page> FindPage(const std::string& ns, const std::string& page_name) const;

  // Objects, keyed by account, bucket and key.
  base::Status PutObject(const ObjectInfo& info, const std::string& bytes);
  // nullopt when missing.
  std::optional<std::string> GetObject(const std::string& account, const std::string& bucket,
                                       const std::string& key, ObjectInfo* info) const;
  std::vector<ObjectInfo> Objects() const;

  void AddTrigger(TriggerCall call);
  std::vector<TriggerCall> Triggers() const;

  void SetLibraries(const std::string& email, std::vector<LibraryItem> items);
  std::map<std::string, std::vector<LibraryItem>> Libraries() const;

  void AddRequest(RequestRecord record);
  // Records with seq > since, of `service` when not empty.
  std::vector<RequestRecord> Requests(int64_t since, const std::string& service) const;

  // Forgets everything received and empties the request log file.
  void Reset();

  // Settings that the admin endpoint may change while running.
  std::string BundleVersion() const;
  void SetBundleVersion(std::string v);
  std::string GeminiStyle() const;
  void SetGeminiStyle(std::string v);

 private:
  std::string ObjectFile(const std::string& account, const std::string& bucket, const std::string& key) const;

  mutable std::mutex mu_;
  int64_t seq_ = 0;
  std::map<std::string, Namespace> kb_;
  std::string r2_dir_;
  std::map<std::string, ObjectInfo> objects_;  // by account/bucket/key
  std::map<std::string, std::string> object_bytes_;
  std::vector<TriggerCall> triggers_;
  std::map<std::string, std::vector<LibraryItem>> libraries_;
  std::vector<RequestRecord> requests_;
  std::string log_path_;
  std::FILE* log_ = nullptr;
  std::string bundle_version_;
  std::string gemini_style_;
};

// Each byte outside [A-Za-z0-9_-] as %XX, so any text becomes one safe file
// name ("." and ".." cannot come out).
std::string EscapeFileName(const std::string& text);

}  // namespace standin
