// A ZIP archive held in memory, read member by member. Every read counts
// against a cap per member and a cap for the whole archive, so a small
// crafted document cannot expand into gigabytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"

struct zip;
struct zip_file;

namespace collector {

inline constexpr uint64_t kZipMemberCap = uint64_t{256} << 20;
inline constexpr uint64_t kZipArchiveCap = uint64_t{1} << 30;

class ZipMember;

class ZipArchive {
 public:
  // `bytes` must outlive the archive.
  static base::Result<ZipArchive> Open(std::string_view bytes, uint64_t member_cap = kZipMemberCap,
                                       uint64_t archive_cap = kZipArchiveCap);

  int64_t Size() const;
  // The member's name exactly as stored.
  std::string_view Name(int64_t index) const;
  // Stored and deflated members only.
  base::Result<ZipMember> OpenMember(int64_t index);

 private:
  struct State;
  explicit ZipArchive(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class ZipMember {
 public:
  ZipMember(ZipMember&&) noexcept;
  ZipMember& operator=(ZipMember&&) noexcept;
  ~ZipMember();

  // Up to `size` bytes; 0 at the end. Damaged data, a checksum mismatch
  // or a passed cap is an error.
  base::Result<size_t> Read(char* buffer, size_t size);
  base::Result<std::string> ReadAll();
  // The size the archive claims for the member (not trusted for limits).
  uint64_t DeclaredSize() const { return declared_size_; }

 private:
  friend class ZipArchive;
  ZipMember(std::shared_ptr<void> archive, zip_file* file, uint64_t* archive_total, uint64_t member_cap,
            uint64_t archive_cap, uint64_t declared_size)
      : archive_(std::move(archive)),
        file_(file),
        archive_total_(archive_total),
        member_cap_(member_cap),
        archive_cap_(archive_cap),
        declared_size_(declared_size) {}
  std::shared_ptr<void> archive_;
  zip_file* file_ = nullptr;
  uint64_t* archive_total_ = nullptr;
  uint64_t member_cap_ = 0;
  uint64_t archive_cap_ = 0;
  uint64_t declared_size_ = 0;
  uint64_t read_ = 0;
};

// Opens and reads one member whole: an open failure gives
// "讀 %s 失敗：%w", a read failure is returned as it is.
base::Result<std::string> ReadZipFile(ZipArchive& archive, int64_t index);

}  // namespace collector
