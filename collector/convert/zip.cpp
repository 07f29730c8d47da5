/*
 * Reads ZIP archives from memory through libzip, with limits on how much they may unpack to. Each
 * libzip call goes through a table of function pointers that is filled once, on first use, and
 * Open must find it complete before anything else calls through it. Open wraps the archive in a
 * shared State; OpenMember hands out members that hold this State and add the bytes they read to
 * its one running total. Thus the archive cap spans all members, and the archive closes only after
 * the last holder is gone.
 */
#include "collector/convert/zip.hpp"

#include <zip.h>

#include <algorithm>

#include "collector/base/strfmt.hpp"
#include "collector/platform/module.hpp"

namespace collector {
namespace {

// The libzip functions this file calls. Where the build names the library
// (OSTREL_ZIP_SONAME: Linux) it is opened at the first archive rather than
// linked: with the libcrypto, libbz2 and zlib it brings, resolving it cost
// every start of the program about 1.7 ms, as much as converting a 1 MiB
// .doc, and most runs read no ZIP.
// clang-format off
#define OSTREL_ZIP_FUNCTIONS(X)                                                                   \
  X(zip_error_init) X(zip_error_fini) X(zip_error_strerror) X(zip_source_buffer_create)          \
  X(zip_source_free) X(zip_open_from_source) X(zip_discard) X(zip_get_num_entries)               \
  X(zip_get_name) X(zip_stat_init) X(zip_stat_index) X(zip_strerror) X(zip_fopen_index)          \
  X(zip_fread) X(zip_fclose) X(zip_file_get_error)
// clang-format on

struct ZipLibrary {
#define OSTREL_ZIP_POINTER(name) decltype(&::name) name = nullptr;
  OSTREL_ZIP_FUNCTIONS(OSTREL_ZIP_POINTER)
#undef OSTREL_ZIP_POINTER
  std::string Missing;  // why it could not be opened; empty when it was
};

ZipLibrary openZipLibrary() {
  ZipLibrary lib;
#if defined(OSTREL_ZIP_SONAME)
// Once a function fails to load, Missing is set and the remaining ones are skipped with null
// pointers, which is why Open refuses to go on unless Missing is empty.
#define OSTREL_ZIP_BIND(name)                                            \
  if (lib.Missing.empty()) {                                             \
    auto found = platform::LoadModuleFunction(OSTREL_ZIP_SONAME, #name); \
    if (found) lib.name = reinterpret_cast<decltype(&::name)>(*found);   \
    if (!found) lib.Missing = found.error().Message();                   \
  }
  OSTREL_ZIP_FUNCTIONS(OSTREL_ZIP_BIND)
#undef OSTREL_ZIP_BIND
#else
#define OSTREL_ZIP_LINKED(name) lib.name = &::name;
  OSTREL_ZIP_FUNCTIONS(OSTREL_ZIP_LINKED)
#undef OSTREL_ZIP_LINKED
#endif
  return lib;
}

// A failed load is remembered too: later calls see the same Missing text and do not try again.
const ZipLibrary& zipLibrary() {
  static const ZipLibrary lib = openZipLibrary();  // once, safely across threads
  return lib;
}

// Uses up the error: the text is read before zip_error_fini releases it, and the caller must not
// finish the struct again.
base::Error zipError(zip_error_t* error) {
  const ZipLibrary& z = zipLibrary();
  base::Error e = base::Error::New(z.zip_error_strerror(error), base::ErrorKind::Parse);
  z.zip_error_fini(error);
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
  if (!zipLibrary().Missing.empty()) return base::Fail("無法載入 libzip：" + zipLibrary().Missing);
  zip_error_t error;
  zipLibrary().zip_error_init(&error);
  zip_source_t* source = zipLibrary().zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return base::Fail(zipError(&error));
  // On success the archive takes over the source, so only the failure path below frees it.
  zip_t* archive = zipLibrary().zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zipLibrary().zip_source_free(source);
    return base::Fail(zipError(&error));
  }
  zipLibrary().zip_error_fini(&error);
  auto state = std::make_shared<State>();
  state->Archive = std::shared_ptr<zip_t>(archive, [](zip_t* a) { zipLibrary().zip_discard(a); });
  state->MemberCap = member_cap;
  state->ArchiveCap = archive_cap;
  return ZipArchive(std::move(state));
}

int64_t ZipArchive::Size() const {
  return zipLibrary().zip_get_num_entries(state_->Archive.get(), 0);
}

std::string_view ZipArchive::Name(int64_t index) const {
  const char* n =
      zipLibrary().zip_get_name(state_->Archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
  return n == nullptr ? std::string_view() : std::string_view(n);
}

base::Result<ZipMember> ZipArchive::OpenMember(int64_t index) {
  zip_t* archive = state_->Archive.get();
  zip_stat_t st;
  zipLibrary().zip_stat_init(&st);
  if (zipLibrary().zip_stat_index(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &st) != 0) {
    return base::Fail(base::Error::New(zipLibrary().zip_strerror(archive), base::ErrorKind::Parse));
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
      st.comp_method != ZIP_CM_DEFLATE) {
    return base::Fail(
        base::Errorf("zip: unsupported compression method %d", static_cast<int>(st.comp_method)));
  }
  zip_file_t* file = zipLibrary().zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr)
    return base::Fail(base::Error::New(zipLibrary().zip_strerror(archive), base::ErrorKind::Parse));
  uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  // The member keeps the archive (and its running total) alive.
  std::shared_ptr<void> keep(state_, state_.get());
  // Total lives inside State, so the pointer stays good for as long as the member holds `keep`.
  return ZipMember(keep, file, &state_->Total, state_->MemberCap, state_->ArchiveCap, declared);
}

ZipMember::ZipMember(ZipMember&& other) noexcept {
  *this = std::move(other);
}

ZipMember& ZipMember::operator=(ZipMember&& other) noexcept {
  if (this != &other) {
    // The old file is closed first because replacing archive_ may drop the last reference and
    // discard the archive it belongs to. In a move construction file_ is still null and nothing is
    // closed.
    if (file_ != nullptr) zipLibrary().zip_fclose(file_);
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
  if (file_ != nullptr) zipLibrary().zip_fclose(file_);
}

base::Result<size_t> ZipMember::Read(char* buffer, size_t size) {
  zip_int64_t n = zipLibrary().zip_fread(file_, buffer, size);
  if (n < 0) {
    return base::Fail(base::Error::New(
        zipLibrary().zip_error_strerror(zipLibrary().zip_file_get_error(file_)), base::ErrorKind::Parse));
  }
  read_ += static_cast<uint64_t>(n);
  *archive_total_ += static_cast<uint64_t>(n);
  // The bytes are counted once they have been unpacked, and reaching a cap exactly still passes:
  // with a member cap of 256 MiB the first byte beyond it fails. A member opened and read twice
  // counts twice towards the archive.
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
  // The extra byte lets a correct size finish without growing: 100 declared gives a buffer of 101,
  // the first read may fill 100, and the next finds the end. It also keeps the buffer from being
  // empty when the size is 0 or unknown, as doubling 0 would stay 0.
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
  // An index out of range gives an empty name here and fails in OpenMember.
  std::string name(archive.Name(index));
  auto member = archive.OpenMember(index);
  if (!member) return base::Fail(base::Errorf("讀 %s 失敗：%w", name, member.error()));
  return member->ReadAll();
}

}  // namespace collector
