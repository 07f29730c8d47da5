#include "collector/convert/zip.hpp"

#include <zip.h>

#include <algorithm>

#include "collector/base/strfmt.hpp"

namespace collector {
namespace {

base::Error zipError(zip_error_t* error) {
  base::Error e = base::Error::New(zip_error_strerror(error), base::ErrorKind::Parse);
  zip_error_fini(error);
  return e;
}

}  // namespace

struct ZipArchive::State {
  std::shared_ptr<zip_t> Archive;
  uint64_t MemberCap = 0;
  uint64_t ArchiveCap = 0;
  uint64_t Total = 0;  // bytes read from all members so far
};

base::Result<ZipArchive> ZipArchive::Open(std::string_view bytes, uint64_t member_cap, uint64_t archive_cap) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return base::Fail(zipError(&error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    return base::Fail(zipError(&error));
  }
  zip_error_fini(&error);
  auto state = std::make_shared<State>();
  state->Archive = std::shared_ptr<zip_t>(archive, [](zip_t* a) { zip_discard(a); });
  state->MemberCap = member_cap;
  state->ArchiveCap = archive_cap;
  return ZipArchive(std::move(state));
}

int64_t ZipArchive::Size() const {
  return zip_get_num_entries(state_->Archive.get(), 0);
}

std::string_view ZipArchive::Name(int64_t index) const {
  const char* n = zip_get_name(state_->Archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
  return n == nullptr ? std::string_view() : std::string_view(n);
}

base::Result<ZipMember> ZipArchive::OpenMember(int64_t index) {
  zip_t* archive = state_->Archive.get();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &st) != 0) {
    return base::Fail(base::Error::New(zip_strerror(archive), base::ErrorKind::Parse));
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
      st.comp_method != ZIP_CM_DEFLATE) {
    return base::Fail(
        base::Errorf("zip: unsupported compression method %d", static_cast<int>(st.comp_method)));
  }
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return base::Fail(base::Error::New(zip_strerror(archive), base::ErrorKind::Parse));
  uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  // The member keeps the archive (and its running total) alive.
  std::shared_ptr<void> keep(state_, state_.get());
  return ZipMember(keep, file, &state_->Total, state_->MemberCap, state_->ArchiveCap, declared);
}

ZipMember::ZipMember(ZipMember&& other) noexcept {
  *this = std::move(other);
}

ZipMember& ZipMember::operator=(ZipMember&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) zip_fclose(file_);
    archive_ = std::move(other.archive_);
    file_ = std::exchange(other.file_, nullptr);
    archive_total_ = other.archive_total_;
    member_cap_ = other.member_cap_;
    archive_cap_ = other.archive_cap_;
    declared_size_ = other.declared_size_;
    read_ = other.read_;
  }
  return *this;
}

ZipMember::~ZipMember() {
  if (file_ != nullptr) zip_fclose(file_);
}

base::Result<size_t> ZipMember::Read(char* buffer, size_t size) {
  zip_int64_t n = zip_fread(file_, buffer, size);
  if (n < 0) {
    return base::Fail(
        base::Error::New(zip_error_strerror(zip_file_get_error(file_)), base::ErrorKind::Parse));
  }
  read_ += static_cast<uint64_t>(n);
  *archive_total_ += static_cast<uint64_t>(n);
  if (read_ > member_cap_) {
    return base::Fail(base::Errorf("解壓後大小超過上限（%d MiB）", member_cap_ >> 20));
  }
  if (*archive_total_ > archive_cap_) {
    return base::Fail(base::Errorf("整個壓縮檔解壓後大小超過上限（%d MiB）", archive_cap_ >> 20));
  }
  return static_cast<size_t>(n);
}

base::Result<std::string> ZipMember::ReadAll() {
  // Read straight into the result; the declared size is a hint only, and
  // a lying header costs at most a bounded first allocation.
  std::string out;
  size_t filled = 0;
  out.resize(static_cast<size_t>(std::min<uint64_t>(declared_size_, uint64_t{64} << 20)) + 1);
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    ASSIGN_OR_RETURN(size_t n, Read(out.data() + filled, out.size() - filled));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

base::Result<std::string> ReadZipFile(ZipArchive& archive, int64_t index) {
  std::string name(archive.Name(index));
  auto member = archive.OpenMember(index);
  if (!member) return base::Fail(base::Errorf("讀 %s 失敗：%w", name, member.error()));
  return member->ReadAll();
}

}  // namespace collector
