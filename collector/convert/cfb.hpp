// The compound-file container of the legacy Office formats (Word, Excel and
// PowerPoint 97–2003, Outlook messages): a small file system of storages and
// streams inside one file, laid out in fixed-size sectors chained through an
// allocation table.
//
// Every chain is checked as it is followed: a sector out of the file, a
// chain that loops back on itself, or a stream longer than its chain is an
// error, and no stream grows past kCompoundStreamCap. The directory tree is
// walked with an explicit stack and each entry at most once, so a crafted
// tree can neither loop nor exhaust the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

// No single stream may be larger than a document may be.
inline constexpr uint64_t kCompoundStreamCap = uint64_t{256} << 20;

// The signature at the start of every compound file.
bool IsCompoundFile(std::string_view bytes);

class CompoundFile {
 public:
  enum class EntryType : uint8_t { Empty = 0, Storage = 1, Stream = 2, Root = 5 };
  struct Entry {
    std::string Name;  // UTF-8
    EntryType Type = EntryType::Empty;
    uint64_t Size = 0;  // streams only
  };
  // Entry 0 is the root storage.
  static constexpr uint32_t kRoot = 0;

  // Checks the header and reads the allocation tables and the directory.
  // `bytes` must outlive the object.
  static base::Result<CompoundFile> Open(std::string_view bytes);

  size_t EntryCount() const;
  const Entry& At(uint32_t index) const;
  // The entries directly inside a storage, in the file's own order (by name
  // length, then by upper-cased name). Empty for a stream.
  std::vector<uint32_t> Children(uint32_t storage) const;
  // The entry at a "/"-separated path below the root ("__attach_version1.0_#00000000/__substg1.0_3701000D"),
  // names compared without regard to ASCII case as the format does; nullopt when
  // there is none.
  std::optional<uint32_t> Find(std::string_view path) const;
  // A child of `storage` by name, likewise.
  std::optional<uint32_t> FindChild(uint32_t storage, std::string_view name) const;

  // The whole content of a stream entry.
  base::Result<std::string> ReadStream(uint32_t index) const;
  // The stream at `path`; an error naming the path when there is none.
  base::Result<std::string> ReadStream(std::string_view path) const;
  // The same content, as a view of the file's own bytes when the stream's
  // sectors follow one another (no copy); otherwise it is read into
  // `storage`, which the view then shows.
  base::Result<std::string_view> ViewStream(uint32_t index, std::string& storage) const;
  base::Result<std::string_view> ViewStream(std::string_view path, std::string& storage) const;

 private:
  struct State;
  explicit CompoundFile(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace collector
