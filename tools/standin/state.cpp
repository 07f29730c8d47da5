/*
 * Keeps everything received in maps and vectors behind one mutex, and can also put object bytes in
 * a folder and request lines in a log file. Open sets up both outputs and takes no lock, so it
 * must finish before other threads use the object. After that, writers change the containers under
 * the lock, and readers return copies that stay valid once it is released. NextSeq hands out the
 * rising numbers that order events and that Requests filters by. Reset empties the containers and
 * both outputs but leaves the counter and the settings as they are.
 */
#include "tools/standin/state.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "collector/base/strfmt.hpp"
#include "collector/platform/fs.hpp"

namespace standin {

// Percent signs are escaped too, so two different texts cannot give the same name: "a/b" becomes
// "a%2Fb", while "a%2Fb" becomes "a%252Fb".
std::string EscapeFileName(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would make c >> 4 a negative index into kHex. For
  // byte 0xE9 the two lookups give 'E' and '9'.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // A lone "%" cannot clash with another text, because the loop always puts two hex digits after a
  // percent sign.
  if (out.empty()) out.push_back('%');  // an empty key still needs a name
  return out;
}

namespace {
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string objectId(const std::string& account, const std::string& bucket, const std::string& key) {
  std::string id;
  id.reserve(account.size() + bucket.size() + key.size() + 2);
  id.append(account).append("/").append(bucket).append("/").append(key);
  return id;
}
}  // namespace

base::Status State::Open(const std::string& r2_dir, const std::string& log_path) {
  r2_dir_ = r2_dir;
  if (!r2_dir_.empty()) RETURN_IF_ERROR(platform::MkdirAll(platform::PathFromUtf8(r2_dir_)));
  log_path_ = log_path;
  if (!log_path_.empty()) {
    // Append mode keeps the lines of earlier runs; only Reset truncates the file.
    log_ = std::fopen(log_path_.c_str(), "a");
    if (log_ == nullptr) return base::Fail(base::Sprintf("open %s: cannot write the request log", log_path_));
  }
  return base::Ok();
}

int64_t State::NextSeq() {
  std::lock_guard lock(mu_);
  // The increment comes first, so the first number is 1 and a since value of 0 in Requests covers
  // every number given out here.
  return ++seq_;
}

// Posts, FirstAt and LastAt are set here, overwriting whatever the caller put in them. A second
// post of a page gives Posts 2 and keeps the first FirstAt. RemovePage erases the entry, so a
// later post starts again at 1 with a new FirstAt.
void State::PutPage(const std::string& ns, const std::string& page_name, Page page) {
  std::lock_guard lock(mu_);
  // A name not seen before gets a default Page with Posts 0. The old values must be read from this
  // slot before the final move overwrites it.
  Page& slot = kb_[ns].Pages[page_name];
  page.Posts = slot.Posts + 1;
  page.LastAt = nowMillis();
  page.FirstAt = slot.Posts > 0 ? slot.FirstAt : page.LastAt;
  slot = std::move(page);
}

bool State::RemovePage(const std::string& ns, const std::string& page_name, const std::string& path,
                       int64_t seq) {
  std::lock_guard lock(mu_);
  Namespace& space = kb_[ns];
  bool existed = space.Pages.erase(page_name) > 0;
  // The take-down is recorded even when no such page was there, with Existed false, so the
  // namespace then appears in Pages() too.
  space.Takedowns.push_back({page_name, path, existed, seq, nowMillis()});
  return existed;
}

std::map<std::string, Namespace> State::Pages() const {
  std::lock_guard lock(mu_);
  return kb_;
}

std::optional<Page> State::FindPage(const std::string& ns, const std::string& page_name) const {
  std::lock_guard lock(mu_);
  // Lookup uses find because operator[] would add an empty namespace for each unknown name.
  auto space = kb_.find(ns);
  if (space == kb_.end()) return std::nullopt;
  auto page = space->second.Pages.find(page_name);
  if (page == space->second.Pages.end()) return std::nullopt;
  return page->second;
}

// Takes no lock itself: PutObject and GetObject call it while holding mu_, which is not recursive.
// Slashes in a key are escaped, so key "a/b" is one file "a%2Fb" in the bucket's folder, not a
// subfolder.
std::string State::ObjectFile(const std::string& account, const std::string& bucket,
                              const std::string& key) const {
  return platform::Utf8FromPath(
      platform::PathFromUtf8(r2_dir_) / platform::PathFromUtf8(EscapeFileName(account)) /
      platform::PathFromUtf8(EscapeFileName(bucket)) / platform::PathFromUtf8(EscapeFileName(key)));
}

// The bytes are stored before the entry in objects_, so a failed write returns early and adds no
// entry for bytes that were not written. Putting the same key again replaces both.
base::Status State::PutObject(const ObjectInfo& info, const std::string& bytes) {
  std::lock_guard lock(mu_);
  std::string id = objectId(info.Account, info.Bucket, info.Key);
  if (!r2_dir_.empty()) {
    const std::filesystem::path file =
        platform::PathFromUtf8(ObjectFile(info.Account, info.Bucket, info.Key));
    RETURN_IF_ERROR(platform::MkdirAll(file.parent_path()));
    RETURN_IF_ERROR(platform::WriteFileAtomic(file, bytes, 0644));
  } else {
    object_bytes_[id] = bytes;
  }
  objects_[id] = info;
  return base::Ok();
}

// Fills *info only when it returns bytes, so callers must check the result first; info must not be
// null.
std::optional<std::string> State::GetObject(const std::string& account, const std::string& bucket,
                                            const std::string& key, ObjectInfo* info) const {
  std::lock_guard lock(mu_);
  std::string id = objectId(account, bucket, key);
  auto known = objects_.find(id);
  if (!r2_dir_.empty()) {
    // Objects left in the folder by an earlier run are served too.
    auto bytes = platform::ReadFile(platform::PathFromUtf8(ObjectFile(account, bucket, key)));
    // In folder mode the file decides: without a readable file the result is nullopt, even if
    // objects_ has an entry.
    if (!bytes) return std::nullopt;
    *info = known != objects_.end()
                ? known->second
                : ObjectInfo{account, bucket, key, static_cast<int64_t>(bytes->size()), ""};
    return std::move(*bytes);
  }
  if (known == objects_.end()) return std::nullopt;
  *info = known->second;
  // at() finds the bytes because, without a folder, PutObject fills both maps under one lock and
  // Reset clears both.
  return object_bytes_.at(id);
}

// Lists only what PutObject stored since the start or the last Reset, in order of the joined id.
// Files from an earlier run are not listed, although GetObject can return them.
std::vector<ObjectInfo> State::Objects() const {
  std::lock_guard lock(mu_);
  std::vector<ObjectInfo> out;
  for (const auto& [id, info] : objects_) out.push_back(info);
  return out;
}

void State::AddTrigger(TriggerCall call) {
  std::lock_guard lock(mu_);
  triggers_.push_back(std::move(call));
}

std::vector<TriggerCall> State::Triggers() const {
  std::lock_guard lock(mu_);
  return triggers_;
}

void State::SetLibraries(const std::string& email, std::vector<LibraryItem> items) {
  std::lock_guard lock(mu_);
  libraries_[email] = std::move(items);
}

std::map<std::string, std::vector<LibraryItem>> State::Libraries() const {
  std::lock_guard lock(mu_);
  return libraries_;
}

void State::AddRequest(RequestRecord record) {
  std::lock_guard lock(mu_);
  if (log_ != nullptr) {
    // One write and a flush per line, so a reader never sees half a record.
    std::string line = record.Json + "\n";
    std::fwrite(line.data(), 1, line.size(), log_);
    std::fflush(log_);
  }
  // Must come after the log write, since the move empties record.Json.
  requests_.push_back(std::move(record));
}

std::vector<RequestRecord> State::Requests(int64_t since, const std::string& service) const {
  std::lock_guard lock(mu_);
  std::vector<RequestRecord> out;
  for (const RequestRecord& r : requests_) {
    if (r.Seq > since && (service.empty() || r.Service == service)) out.push_back(r);
  }
  return out;
}

// seq_ keeps counting, so a client that polls Requests with its last seen number still gets the
// records that follow a reset.
void State::Reset() {
  std::lock_guard lock(mu_);
  kb_.clear();
  objects_.clear();
  object_bytes_.clear();
  triggers_.clear();
  libraries_.clear();
  requests_.clear();
  if (!r2_dir_.empty()) {
    std::error_code ec;
    // Removes everything inside the folder, including files PutObject did not write, but keeps the
    // folder itself. If it cannot be opened, ec is set and the loop does not run.
    for (const auto& entry : std::filesystem::directory_iterator(r2_dir_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
  if (log_ != nullptr) {
    // Mode "w" truncates the file. On failure freopen has already closed the old stream, so log_
    // becomes null and AddRequest goes on in memory only.
    std::FILE* reopened = std::freopen(log_path_.c_str(), "w", log_);
    log_ = reopened;
  }
}

std::string State::BundleVersion() const {
  std::lock_guard lock(mu_);
  return bundle_version_;
}

void State::SetBundleVersion(std::string v) {
  std::lock_guard lock(mu_);
  bundle_version_ = std::move(v);
}

std::string State::GeminiStyle() const {
  std::lock_guard lock(mu_);
  return gemini_style_;
}

void State::SetGeminiStyle(std::string v) {
  std::lock_guard lock(mu_);
  gemini_style_ = std::move(v);
}

}  // namespace standin
