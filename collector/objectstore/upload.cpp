/*
 * Stores the content of a scan's added and modified documents through the R2 object API, under
 * keys derived from their hashes. UploadChanged drives the work: for each such event it hashes the
 * file, asks Exists for the key, and only then streams the file through Put, whose body reader
 * hashes the bytes again as they leave. Both checks compare with the hash the scan recorded, so a
 * file edited in between ends as a failed result. LoadR2ConfigFromEnv supplies the settings
 * R2Client keeps for its requests, and the media-type functions choose the content type.
 */
#include "collector/objectstore/upload.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>

#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/strings.hpp"
#include "collector/convert/convert.hpp"
#include "collector/objectstore/payload.hpp"
#include "collector/platform/fs.hpp"

namespace collector {

namespace {

constexpr auto kR2Timeout = std::chrono::seconds(120);
// The slowest line a large upload is given time for: 256 KiB per second.
constexpr int64_t kSlowestUploadBytesPerSecond = 256 * 1024;

constexpr const char* kChangedAfterScan =
    "檔案在掃描後被改動（hash 不符 key），本輪不上傳；下輪重掃會帶新 hash";

// Raised by the upload's body when the bytes sent do not hash to the key.
const base::Error& errContentChanged() {
  static const base::Error e = base::Error::New(kChangedAfterScan);
  return e;
}

// Unset and empty come out the same, and the null that getenv returns for an unset name never
// reaches std::string.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Streams `length` bytes of `in` while hashing them; the last piece is held
// back with an error when the whole does not hash to `want_hex`, so the
// server never gets a complete body of the wrong content.
platform::BodyReader verifiedBody(std::istream& in, int64_t length, std::string want_hex) {
  // Held through a shared_ptr so that copies of the reader go on with one count and one digest.
  // The stream is captured by reference and must outlive the reader.
  struct Progress {
    base::Sha256 Digest;
    int64_t Left = 0;
  };
  auto progress = std::make_shared<Progress>();
  progress->Left = length;
  return [&in, progress, want_hex = std::move(want_hex)](std::span<char> buf) -> base::Result<size_t> {
    // Zero bytes marks the end of the body.
    if (progress->Left <= 0) return 0;
    const auto want =
        static_cast<std::streamsize>(std::min<int64_t>(progress->Left, static_cast<int64_t>(buf.size())));
    in.read(buf.data(), want);
    if (in.bad()) return base::Fail("read request body: I/O error");
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) return base::Fail(errContentChanged());  // the file got shorter
    progress->Digest.Update(buf.data(), got);
    progress->Left -= static_cast<int64_t>(got);
    // Only the piece that completes the length is judged. With 10 bytes read as 6 and 4, the 6 go
    // out at once, while the 4 are withheld if the digest differs.
    if (progress->Left == 0 && progress->Digest.HexDigest() != want_hex)
      return base::Fail(errContentChanged());
    return got;
  };
}

// The key comes from the scanned hash even when the file now holds other content.
UploadResult failed(const Event& e, std::string error) {
  return {e.Path, R2KeyOf(e.SourceHash), UploadStatus::Failed, std::move(error)};
}

using MimeTable = std::vector<std::pair<std::string, std::string>>;

// Built on the first call and kept for the life of the process, so later edits to the files are
// not seen. Missing files are skipped, and for an extension listed twice the file read last wins.
const std::map<std::string, std::string>& systemMediaTypes() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    // Where Linux and macOS (with Apache's copy) keep the table.
    for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                             "/etc/httpd/conf/mime.types"}) {
      auto text = platform::ReadFile(platform::PathFromUtf8(file));
      if (!text) continue;
      MimeTable pairs;
      ParseMimeTypes(*text, pairs);
      for (auto& [ext, type] : pairs) out[ext] = type;
    }
    return out;
  }();
  return table;
}

}  // namespace

base::Result<R2Config> LoadR2ConfigFromEnv() {
  // The values stand in the order of R2Config's fields. CF_API_BASE is not among the required
  // ones, since R2Client falls back to its default when it is empty.
  R2Config c{envOrEmpty("CF_ACCOUNT_ID"), envOrEmpty("CF_API_TOKEN"), envOrEmpty("R2_BUCKET"),
             envOrEmpty("CF_API_BASE")};
  std::string missing;
  // Gathers every missing name before failing, so one run reports them all, for example
  // "CF_ACCOUNT_ID, R2_BUCKET".
  auto need = [&](const char* name, const std::string& value) {
    if (!value.empty()) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  need("CF_ACCOUNT_ID", c.AccountID);
  need("CF_API_TOKEN", c.APIToken);
  need("R2_BUCKET", c.Bucket);
  if (!missing.empty()) {
    return base::Fail(
        base::Sprintf("R2 上傳缺環境變數：%s（設定只走環境變數，絕不寫進 repo/code）", missing));
  }
  return c;
}

std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative char would give a negative index into kHex. The byte 0xE6
    // becomes "%E6", a "/" becomes "%2F", and a "%" becomes "%25", so text already escaped is
    // escaped again.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' ||
                c == '=' || c == '@';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

R2Client::R2Client(R2Config config)
    : account_id_(std::move(config.AccountID)),
      api_token_(std::move(config.APIToken)),
      bucket_(std::move(config.Bucket)),
      api_base_(config.APIBase.empty() ? kCloudflareAPIBase : std::move(config.APIBase)),
      client_(std::make_unique<platform::HttpClient>(kR2Timeout)) {}

std::unique_ptr<R2Client> NewR2Client(R2Config config) {
  return std::make_unique<R2Client>(std::move(config));
}

std::string R2Client::ObjectUrl(std::string_view key) const {
  std::string_view base = api_base_;
  // Drops one trailing slash, as the format string below brings its own.
  if (base.ends_with('/')) base.remove_suffix(1);
  std::string escaped_key;
  size_t start = 0;
  // Slashes in the key stay separators: "raw/a b" gives "raw/a%20b". Empty pieces keep their
  // slashes too, so different keys do not fall together.
  for (;;) {
    size_t slash = key.find('/', start);
    escaped_key +=
        EscapePathSegment(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    escaped_key += '/';
    start = slash + 1;
  }
  return base::Sprintf("%s/accounts/%s/r2/buckets/%s/objects/%s", base, EscapePathSegment(account_id_),
                       EscapePathSegment(bucket_), escaped_key);
}

base::Result<platform::HttpResponse> R2Client::Do(platform::HttpRequest request,
                                                  platform::HttpClient& client) {
  request.Headers.emplace_back("Authorization", "Bearer " + api_token_);
  return client.Do(request);
}

base::Result<bool> R2Client::Exists(const std::string& key) {
  platform::HttpRequest req;
  req.Method = "GET";
  req.Url = ObjectUrl(key);
  req.Headers.emplace_back("Range", "bytes=0-0");
  req.MaxResponseBytes = 1024;
  ASSIGN_OR_RETURN(platform::HttpResponse res, Do(std::move(req), *client_));
  // 206 answers the range and 200 a server that ignored it. Only 404 means absent; any other
  // status is an error, so a refused request is not mistaken for a missing object.
  if (res.Status == 200 || res.Status == 206) return true;
  if (res.Status == 404) return false;
  return base::Fail(base::Sprintf("存在檢查 GET %s 非預期狀態 %d", key, res.Status));
}

// The floor holds up to 30 MiB (120 s at 256 KiB/s); 100 MiB gets 400 seconds.
std::chrono::milliseconds PutTimeout(int64_t length) {
  const int64_t seconds = length / kSlowestUploadBytesPerSecond;
  return std::max<std::chrono::milliseconds>(kR2Timeout, std::chrono::seconds(seconds));
}

base::Status R2Client::Put(const std::string& key, platform::BodyReader body, int64_t length,
                           const std::string& content_type) {
  platform::HttpRequest req;
  req.Method = "PUT";
  req.Url = ObjectUrl(key);
  req.Headers.emplace_back("Content-Type", content_type.empty() ? "application/octet-stream" : content_type);
  req.BodySource = std::move(body);
  req.BodyLength = length;
  req.MaxResponseBytes = 512;
  const auto timeout = PutTimeout(length);
  // Declared outside the condition so that the client lives until Do returns. Bodies within the
  // usual time-out reuse client_.
  std::unique_ptr<platform::HttpClient> long_client;
  if (timeout != client_->Timeout()) long_client = std::make_unique<platform::HttpClient>(timeout);
  ASSIGN_OR_RETURN(platform::HttpResponse res, Do(std::move(req), long_client ? *long_client : *client_));
  if (res.Status >= 200 && res.Status <= 299) return base::Ok();
  return base::Fail(base::Sprintf("PUT %s 失敗（HTTP %d）：%s", key, res.Status, base::TrimSpace(res.Body)));
}

const char* UploadStatusName(UploadStatus status) {
  switch (status) {
    case UploadStatus::Planned:
      return "planned";
    case UploadStatus::Uploaded:
      return "uploaded";
    case UploadStatus::SkippedExists:
      return "skipped_exists";
    case UploadStatus::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

void WriteUploadResult(base::JsonWriter& w, const UploadResult& r) {
  w.BeginObject();
  w.Field("path", r.Path);
  w.Field("r2_key", r.R2Key);
  w.Field("status", UploadStatusName(r.Status));
  w.StringOmitEmpty("error", r.Error);
  w.EndObject();
}

// Reads no file and sends nothing; the keys come from the scan's hashes alone.
std::vector<UploadResult> PlannedUploads(const std::vector<Event>& events) {
  std::vector<UploadResult> out;
  for (const Event& e : events) {
    if (e.Type == EventType::Added || e.Type == EventType::Modified)
      out.push_back({e.Path, R2KeyOf(e.SourceHash), UploadStatus::Planned, ""});
  }
  return out;
}

std::vector<UploadResult> UploadChanged(const std::filesystem::path& root, const std::vector<Event>& events,
                                        R2Client& client) {
  std::vector<UploadResult> out;
  for (const Event& e : events) {
    if (e.Type != EventType::Added && e.Type != EventType::Modified) continue;
    const std::filesystem::path path = root / platform::PathFromUtf8(e.Path);
    const std::string key = R2KeyOf(e.SourceHash);

    // Comes before the existence check: an object under the scanned hash says nothing about
    // content edited since, and would wrongly count as a skip.
    auto hash = HashFile(path);
    if (!hash) {
      out.push_back(failed(e, "讀檔失敗：" + hash.error().Message()));
      continue;
    }
    if (*hash != e.SourceHash) {
      out.push_back(failed(e, kChangedAfterScan));
      continue;
    }

    auto exists = client.Exists(key);
    if (!exists) {
      out.push_back(failed(e, exists.error().Message()));
      continue;
    }
    if (*exists) {
      out.push_back({e.Path, key, UploadStatus::SkippedExists, ""});
      continue;
    }

    std::ifstream file(path, std::ios::binary);
    if (!file) {
      out.push_back(failed(e, "開檔失敗：" + platform::PathError("open", path, errno).Message()));
      continue;
    }
    file.seekg(0, std::ios::end);
    // tellg gives -1 on failure. The size taken here fixes both the declared body length and where
    // the reader stops, so bytes appended later are not sent.
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size < 0 || !file) {
      out.push_back(failed(e, platform::PathError("seek", path, errno).Message()));
      continue;
    }

    // HexDigest is compared without a prefix, so the 7 characters of "sha256:" are cut off.
    const std::string hex = e.SourceHash.starts_with("sha256:") ? e.SourceHash.substr(7) : e.SourceHash;
    auto put = client.Put(key, verifiedBody(file, size, hex), size,
                          MediaTypeByExtension(base::LowerExtensionOf(e.Path)));
    file.close();
    if (!put) {
      // The content moved on while it was being sent: say so plainly.
      out.push_back(
          failed(e, put.error().Is(errContentChanged()) ? kChangedAfterScan : put.error().Message()));
      continue;
    }
    out.push_back({e.Path, key, UploadStatus::Uploaded, ""});
  }
  return out;
}

// A line holds a type and then its extensions: "image/jpeg jpeg JPG # photo" adds ".jpeg" and
// ".jpg", both as "image/jpeg". Pairs are appended in reading order, duplicates included.
void ParseMimeTypes(std::string_view text, MimeTable& table) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // Blank lines, comment lines and types without extensions add nothing.
    if (fields.size() < 2) continue;
    for (size_t k = 1; k < fields.size(); ++k) {
      table.emplace_back("." + base::LowerASCII(fields[k]), std::string(fields[0]));
    }
  }
}

// The system's table goes first, so it can override the built-in types. An empty result makes Put
// send its default type.
std::string MediaTypeByExtension(std::string_view ext) {
  const std::string key = base::LowerASCII(ext);
  if (auto it = systemMediaTypes().find(key); it != systemMediaTypes().end()) return it->second;
  // The document formats are labelled on systems without a mime.types.
  if (const DocumentFormat* format = FindDocumentFormat(key)) return std::string(format->MediaType);
  return "";
}

}  // namespace collector
