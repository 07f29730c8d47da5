// The object store: a client of the R2 object endpoints of the Cloudflare
// API and the upload of one scan's new and changed documents, addressed by
// content ("raw/" + SHA-256 digest).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"
#include "collector/base/json.hpp"
#include "collector/folder/scan.hpp"
#include "collector/platform/http.hpp"

namespace collector {

inline constexpr const char* kCloudflareAPIBase = "https://api.cloudflare.com/client/v4";

struct R2Config {
  std::string AccountID;
  std::string APIToken;
  std::string Bucket;
  std::string APIBase;  // empty: kCloudflareAPIBase
};

// CF_ACCOUNT_ID, CF_API_TOKEN and R2_BUCKET (required; set to empty counts
// as missing) and CF_API_BASE, taken as they are.
base::Result<R2Config> LoadR2ConfigFromEnv();

class R2Client {
 public:
  explicit R2Client(R2Config config);

  // The object's URL: each of account, bucket and the key's "/"-separated
  // pieces percent-encoded as one path segment.
  std::string ObjectUrl(std::string_view key) const;
  // Whether the object exists (one-byte ranged GET).
  base::Result<bool> Exists(const std::string& key);
  // Sends exactly `length` bytes from `body` as the object's content; an
  // empty content type sends "application/octet-stream".
  base::Status Put(const std::string& key, platform::BodyReader body, int64_t length,
                   const std::string& content_type);

 private:
  base::Result<platform::HttpResponse> Do(platform::HttpRequest request, platform::HttpClient& client);

  std::string account_id_;
  std::string api_token_;
  std::string bucket_;
  std::string api_base_;
  std::unique_ptr<platform::HttpClient> client_;
};

std::unique_ptr<R2Client> NewR2Client(R2Config config);

// The whole-exchange time-out of one PUT: the client's 120 seconds, or more
// for large bodies, so a big document on a slow line can still get through.
std::chrono::milliseconds PutTimeout(int64_t length);

// What became of one document's content: planned (a dry run), stored,
// already there, or not stored.
enum class UploadStatus { Planned, Uploaded, SkippedExists, Failed };
// "planned", "uploaded", "skipped_exists", "failed", as the run prints it.
const char* UploadStatusName(UploadStatus status);

struct UploadResult {
  std::string Path;
  std::string R2Key;
  UploadStatus Status = UploadStatus::Planned;
  std::string Error;
};

void WriteUploadResult(base::JsonWriter& w, const UploadResult& r);

// Uploads the content of every "added" and "modified" event, in event order,
// one result each. Failures stay in their own result; nothing stops the loop.
std::vector<UploadResult> UploadChanged(const std::filesystem::path& root, const std::vector<Event>& events,
                                        R2Client& client);

// The "planned" results of a dry run.
std::vector<UploadResult> PlannedUploads(const std::vector<Event>& events);

// RFC 3986 percent-encoding of one path segment.
std::string EscapePathSegment(std::string_view text);

// The media type of a lower-case extension with its dot (".pdf"), from the
// system's table (mime.types) and a built-in one for the document types;
// empty when neither knows it.
std::string MediaTypeByExtension(std::string_view ext);
// Reads a mime.types text into `table` (later lines win), for tests.
void ParseMimeTypes(std::string_view text, std::vector<std::pair<std::string, std::string>>& table);

}  // namespace collector
