/*
 * Records the state of a folder's agent control files as a map from relative path to fingerprint,
 * and keeps the approved map as a JSON file under the user's home directory. ReadAgentFiles builds
 * the map, ApproveAgentFiles stores a fresh one, and FirstAgentDifference compares a loaded map
 * with a current one. Saving and loading both locate the record through AgentTrustPath, so they
 * meet when the folder resolves to the same path. No state is held in memory between calls.
 */
#include "collector/files/agent_trust.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "collector/base/json.hpp"
#include "collector/base/sha256.hpp"
#include "collector/base/time.hpp"
#include "collector/files/config.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/inside.hpp"

namespace collector {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTopFiles[] = {"CLAUDE.md", "CLAUDE.local.md", ".mcp.json"};
// A link's target is read to fingerprint it; nothing an agent loads as a
// setting is this large.
constexpr int64_t kMaxLinkTarget = 16 << 20;

// Hashes in pieces of 64 KiB, so the file need not fit in memory. A read that fails part way
// discards the partial digest.
std::string fileDigest(const fs::path& root, const std::string& rel) {
  auto file = platform::OpenRegularBelow(root, rel);
  if (!file) return "unreadable";
  base::Sha256 digest;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) return "unreadable";
    if (*n == 0) break;
    digest.Update(buffer.data(), *n);
  }
  return "sha256:" + digest.HexDigest();
}

// The program follows links, so what a link points at is what counts.
std::string linkDigest(const fs::path& path) {
  auto info = platform::Stat(path);
  if (!info || !info->IsRegular || info->Size > kMaxLinkTarget) return "link";
  auto bytes = platform::ReadFile(path);
  if (!bytes) return "link";
  return "link:sha256:" + base::Sha256Hex(*bytes);
}

// `info` must describe the entry itself and not a link's target; otherwise a link would be
// fingerprinted as a plain file.
std::string fingerprint(const fs::path& root, const std::string& rel, const platform::FileInfo& info) {
  if (info.IsSymlink) return linkDigest(root / platform::PathFromUtf8(rel));
  if (info.IsRegular) return fileDigest(root, rel);
  return "other";
}

}  // namespace

base::Result<AgentFiles> ReadAgentFiles(const fs::path& folder) {
  ASSIGN_OR_RETURN(const fs::path root, platform::ResolveDir(folder));
  AgentFiles files;
  for (const char* name : kTopFiles) {
    auto info = platform::Lstat(root / platform::PathFromUtf8(name));
    if (!info) {
      // A missing file gets no entry, so it counts as added once it appears. Other failures are
      // recorded instead of ending the call.
      if (!info.error().IsKind(base::ErrorKind::NotExist)) files[name] = "unreadable";
      continue;
    }
    if (!info->IsDir) files[name] = fingerprint(root, name, *info);
  }
  auto walked = platform::Walk(root / platform::PathFromUtf8(".claude"),
                               [&](const platform::WalkEntry& e) -> base::Result<platform::WalkAction> {
                                 // The walk reports paths relative to ".claude"; the prefix makes
                                 // them relative to the folder, like the top files:
                                 // "settings.json" becomes ".claude/settings.json".
                                 const std::string rel =
                                     e.RelPath().empty() ? ".claude" : ".claude/" + e.RelPath();
                                 if (e.Failure() != nullptr) {
                                   // Continuing here lets the rest of the tree be recorded after
                                   // one entry fails.
                                   files[rel] = "unreadable";
                                   return platform::WalkAction::Continue;
                                 }
                                 if (e.IsDir()) return platform::WalkAction::Continue;
                                 auto info = e.Info();
                                 files[rel] = info ? fingerprint(root, rel, *info) : "unreadable";
                                 return platform::WalkAction::Continue;
                               });
  // Having no ".claude" at all is a normal state and adds nothing.
  if (!walked && !walked.error().IsKind(base::ErrorKind::NotExist)) files[".claude"] = "unreadable";
  return files;
}

// Works on the union of both key sets, so a path held by one side alone counts. With approved
// {a:1, c:1} and now {a:1, b:1, c:2}, "a" matches and "b" is returned before "c" is looked at.
std::string FirstAgentDifference(const AgentFiles& approved, const AgentFiles& now) {
  std::set<std::string> paths;
  for (const auto& [path, fp] : approved) paths.insert(path);
  for (const auto& [path, fp] : now) paths.insert(path);
  for (const std::string& path : paths) {
    auto a = approved.find(path);
    auto n = now.find(path);
    if (a == approved.end() || n == now.end() || a->second != n->second) return path;
  }
  return "";
}

// Resolving first gives different spellings of one folder the same record. The name is the first
// 32 hex digits of the path's SHA-256; nothing is created here.
base::Result<fs::path> AgentTrustPath(const fs::path& folder) {
  ASSIGN_OR_RETURN(const fs::path root, platform::ResolveDir(folder));
  ASSIGN_OR_RETURN(const fs::path home, platform::HomeDir());
  return home / kAppDirName / "trusted" /
         platform::PathFromUtf8(base::Sha256Hex(platform::Utf8FromPath(root)).substr(0, 32) + ".json");
}

base::Result<std::optional<AgentFiles>> LoadApprovedAgentFiles(const fs::path& folder) {
  ASSIGN_OR_RETURN(const fs::path path, AgentTrustPath(folder));
  auto text = platform::ReadFile(path);
  if (!text) {
    // No record is an empty optional, not an error; a record that exists but cannot be read is an
    // error.
    if (text.error().IsKind(base::ErrorKind::NotExist)) return std::optional<AgentFiles>();
    return std::unexpected(text.error());
  }
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  // Parsing runs with exceptions off, so bad text yields a discarded value. That is not an object,
  // so `find` is not called on it.
  auto it = doc.is_object() ? doc.find("files") : doc.end();
  if (doc.is_discarded() || !doc.is_object() || it == doc.end() || !it->is_object()) {
    return base::Fail(platform::Utf8FromPath(path) + ": 不是核可紀錄", base::ErrorKind::Parse);
  }
  AgentFiles files;
  for (const auto& [rel, fp] : it->items()) {
    // A value that is not a string is dropped; if the folder has that path, it then compares as
    // added.
    if (fp.is_string()) files[rel] = fp.get<std::string>();
  }
  return std::optional<AgentFiles>(std::move(files));
}

base::Status SaveApprovedAgentFiles(const fs::path& folder, const AgentFiles& files) {
  ASSIGN_OR_RETURN(const fs::path root, platform::ResolveDir(folder));
  ASSIGN_OR_RETURN(const fs::path path, AgentTrustPath(folder));
  base::JsonWriter w(2);
  w.BeginObject();
  // This field and the time are for a person reading the record; loading takes "files" alone.
  w.Field("folder", platform::Utf8FromPath(root));
  w.Field("approved_at", base::NowRFC3339());
  w.Key("files").BeginObject();
  for (const auto& [rel, fp] : files) w.Field(rel, fp);
  w.EndObject();
  w.EndObject();
  // The directory must exist before the file is written, and at the first approval it may not.
  RETURN_IF_ERROR(platform::MkdirAll(path.parent_path()));
  return platform::WriteFileAtomic(path, w.Take() + "\n", 0600, ".trust-");
}

// Returns the very map that was saved, not a second reading, so the caller sees what was approved
// even if the folder changes meanwhile.
base::Result<AgentFiles> ApproveAgentFiles(const fs::path& folder) {
  ASSIGN_OR_RETURN(AgentFiles files, ReadAgentFiles(folder));
  RETURN_IF_ERROR(SaveApprovedAgentFiles(folder, files));
  return files;
}

}  // namespace collector
