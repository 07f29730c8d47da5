/*
 * Turns an in-memory OLE compound file into allocation tables and a flat array of directory
 * entries, then finds entries by path and reads stream contents. Open parses the header, the
 * sector table, the directory and the mini stream in that order, because each step reads through
 * what the earlier ones loaded. The result is a State that the other methods share through a
 * pointer to const and do not change. A read goes from a directory entry's start sector along one
 * of two tables, and State::Follow checks each link on the way.
 */
#include "collector/convert/cfb.hpp"

#include <algorithm>
#include <cstring>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"

namespace collector {
namespace {

constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
// Entries of 4 bytes from offset 0x4C: 76 + 109 * 4 = 512, so they run exactly to the end of the
// smallest header Open accepts.
constexpr size_t kHeaderDifatEntries = 109;
constexpr size_t kDirEntrySize = 128;

// The caller must know that `at + 1` is inside `b`. The casts through uint8_t keep a signed char
// of 0x80 or more from spreading its sign over the upper byte: FE FF reads as 0xFFFE.
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) {
  // Widened before the shift, since a uint16_t would promote to int and a high half of 0x8000 or
  // more would not fit there.
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

base::Error corrupt(std::string_view what) {
  return base::Error::New(base::Sprintf("複合文件損壞：%s", what), base::ErrorKind::Parse);
}

// Only a-z is folded; the bytes of non-ASCII UTF-8 characters must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

struct CompoundFile::State {
  std::string_view Bytes;
  uint32_t SectorSize = 512;
  uint32_t MiniSectorSize = 64;
  uint32_t MiniCutoff = 4096;
  uint32_t SectorCount = 0;  // sectors present in the file (the last may be short)
  std::vector<uint32_t> Fat;
  std::vector<uint32_t> MiniFat;
  // A copy of the root entry's content. It stays empty, like MiniFat, when the header gives no
  // mini table sectors; ReadMini then fails on a start sector outside the table.
  std::string MiniStream;
  struct Dir {
    Entry Public;
    // Indexes into Dirs: Left and Right link siblings into a binary tree, and Child is the top of
    // the tree of a storage's contents. They are stored unchecked, so users must test them against
    // Dirs.size().
    uint32_t Left = kNoStream, Right = kNoStream, Child = kNoStream;
    uint32_t Start = kEndOfChain;
  };
  std::vector<Dir> Dirs;

  // The bytes of sector `s` (a short last sector comes back short).
  std::string_view Sector(uint32_t s) const {
    // Sector 0 comes after the header, which fills one whole sector: with 512-byte sectors, sector
    // 2 starts at 1536. The 64-bit product keeps a large `s` from wrapping to a valid offset.
    uint64_t at = (uint64_t{s} + 1) * SectorSize;
    if (at >= Bytes.size()) return {};
    return Bytes.substr(static_cast<size_t>(at), SectorSize);
  }

  // Follows a chain through `table` from `start`, appending each unit's
  // bytes to `out` until `limit` bytes are in. Units are sectors of
  // `unit` bytes read by `read`.
  template <class Read>
  base::Status Follow(const std::vector<uint32_t>& table, uint32_t start, uint64_t limit, uint32_t unit,
                      Read read, std::string& out, bool to_end) const {
    std::vector<bool> seen(table.size(), false);
    uint32_t s = start;
    // Without `to_end`, `limit` is the exact size and the rest of the chain is not looked at: 1000
    // bytes in 512-byte sectors take 512, then 488. With it, `limit` is a cap and the chain has to
    // reach its end marker.
    while (out.size() < limit || to_end) {
      if (s == kEndOfChain) {
        if (to_end) return base::Ok();
        return base::Fail(corrupt(base::Sprintf("串流長 %d 位元組，磁區鏈結卻先結束", limit)));
      }
      // Must come before `seen` and `table` are indexed. It also turns away the free-sector marker
      // that Open fills in for missing table entries.
      if (s > kMaxRegularSector || s >= table.size())
        return base::Fail(corrupt(base::Sprintf("磁區 %d 超出範圍", s)));
      if (seen[s]) return base::Fail(corrupt("磁區鏈結成環"));
      seen[s] = true;
      std::string_view data = read(s);
      if (data.empty()) return base::Fail(corrupt(base::Sprintf("磁區 %d 超出檔案", s)));
      size_t take =
          to_end ? data.size() : static_cast<size_t>(std::min<uint64_t>(data.size(), limit - out.size()));
      if (to_end && out.size() + take > limit) return base::Fail(corrupt("串流超過大小上限"));
      out.append(data.substr(0, take));
      // Zeros stand in for the missing tail. If 1000 bytes are wanted and the second sector has
      // just 100, `out` holds 612 and gets min(412, 388) = 388 zeros. A short sector that already
      // satisfies the limit needs none.
      if (data.size() < unit && (to_end || out.size() < limit)) {
        // Only the file's last sector may be short, and a chain ends there.
        if (table[s] != kEndOfChain) return base::Fail(corrupt(base::Sprintf("磁區 %d 超出檔案", s)));
        out.append(std::min<uint64_t>(unit - data.size(), to_end ? unit : limit - out.size()), '\0');
      }
      s = table[s];
    }
    return base::Ok();
  }

  base::Status ReadRegular(uint32_t start, uint64_t size, std::string& out, bool to_end = false) const {
    return Follow(
        Fat, start, size, SectorSize, [&](uint32_t s) { return Sector(s); }, out, to_end);
  }
  // Mini sectors count from the start of MiniStream with no header to skip, so number 3 is at byte
  // 192.
  base::Status ReadMini(uint32_t start, uint64_t size, std::string& out) const {
    return Follow(
        MiniFat, start, size, MiniSectorSize,
        [&](uint32_t s) -> std::string_view {
          uint64_t at = uint64_t{s} * MiniSectorSize;
          if (at >= MiniStream.size()) return {};
          return std::string_view(MiniStream).substr(static_cast<size_t>(at), MiniSectorSize);
        },
        out, false);
  }
};

bool IsCompoundFile(std::string_view bytes) {
  return bytes.starts_with(kSignature);
}

base::Result<CompoundFile> CompoundFile::Open(std::string_view bytes) {
  // The 512-byte minimum covers every fixed header offset read below, none of which is
  // bounds-checked again.
  if (!IsCompoundFile(bytes) || bytes.size() < 512)
    return base::Fail(base::Error::New("不是 OLE 複合文件", base::ErrorKind::Parse));
  auto state = std::make_shared<State>();
  state->Bytes = bytes;
  uint16_t major = le16(bytes, 0x1A);
  uint16_t sector_shift = le16(bytes, 0x1E);
  uint16_t mini_shift = le16(bytes, 0x20);
  if (le16(bytes, 0x1C) != 0xFFFE) return base::Fail(corrupt("位元組順序標記不符"));
  if (!((major == 3 && sector_shift == 9) || (major == 4 && sector_shift == 12)))
    return base::Fail(corrupt(base::Sprintf("不支援的版本 %d（磁區 2^%d）", major, sector_shift)));
  if (mini_shift != 6) return base::Fail(corrupt("迷你磁區大小不符"));
  state->SectorSize = uint32_t{1} << sector_shift;
  state->MiniSectorSize = uint32_t{1} << mini_shift;
  state->MiniCutoff = le32(bytes, 0x38);
  if (state->MiniCutoff != 4096) return base::Fail(corrupt("迷你串流界限不符"));
  // Rounded up so that a partial last sector counts: 1300 bytes at 512 give 3, less the header
  // leaves 2, the second 276 bytes long. The minimum size makes this at least 1, so the
  // subtraction cannot wrap.
  uint64_t sectors = (bytes.size() + state->SectorSize - 1) / state->SectorSize;
  state->SectorCount = static_cast<uint32_t>(sectors - 1);  // the header takes the first
  const uint32_t per_sector = state->SectorSize / 4;

  // The allocation table's own sectors: 109 in the header, the rest in a
  // chain of DIFAT sectors whose last slot points to the next one.
  uint32_t fat_sectors = le32(bytes, 0x2C);
  // Checked before the reserves, so a false count cannot ask for much more memory than the file
  // itself takes.
  if (fat_sectors > state->SectorCount) return base::Fail(corrupt("配置表磁區數超出檔案"));
  std::vector<uint32_t> fat_list;
  fat_list.reserve(fat_sectors);
  for (size_t i = 0; i < kHeaderDifatEntries && fat_list.size() < fat_sectors; ++i) {
    fat_list.push_back(le32(bytes, 0x4C + 4 * i));
  }
  uint32_t difat = le32(bytes, 0x44);
  std::vector<bool> difat_seen(state->SectorCount, false);
  while (fat_list.size() < fat_sectors) {
    if (difat >= state->SectorCount)
      return base::Fail(corrupt(base::Sprintf("DIFAT 磁區 %d 超出範圍", difat)));
    if (difat_seen[difat]) return base::Fail(corrupt("DIFAT 鏈結成環"));
    difat_seen[difat] = true;
    std::string_view sector = state->Sector(difat);
    if (sector.size() < state->SectorSize) return base::Fail(corrupt("DIFAT 磁區不完整"));
    // The last slot is the link, which leaves 127 entries in a 512-byte sector. A table of 300
    // sectors takes 109 from the header, 127 from the first DIFAT sector and 64 from the second.
    for (uint32_t i = 0; i + 1 < per_sector && fat_list.size() < fat_sectors; ++i) {
      fat_list.push_back(le32(sector, 4 * i));
    }
    difat = le32(sector, state->SectorSize - 4);
  }
  state->Fat.reserve(static_cast<size_t>(fat_sectors) * per_sector);
  for (uint32_t s : fat_list) {
    if (s >= state->SectorCount) return base::Fail(corrupt(base::Sprintf("配置表磁區 %d 超出範圍", s)));
    std::string_view sector = state->Sector(s);
    for (uint32_t i = 0; i < per_sector; ++i) {
      // A short sector still contributes `per_sector` entries; otherwise the entries of later
      // sectors would shift and no longer match their sector numbers.
      state->Fat.push_back(4 * i + 4 <= sector.size() ? le32(sector, 4 * i) : kFreeSector);
    }
  }
  // Entries past the file's end can only point out of it.
  if (state->Fat.size() > state->SectorCount) state->Fat.resize(state->SectorCount);

  // The directory: 128-byte entries in a chain of regular sectors.
  std::string dir;
  // Read to the end marker, as no directory length is taken from the header.
  RETURN_IF_ERROR(state->ReadRegular(le32(bytes, 0x30), kCompoundStreamCap, dir, true));
  size_t count = dir.size() / kDirEntrySize;
  if (count == 0) return base::Fail(corrupt("沒有目錄"));
  state->Dirs.resize(count);
  for (size_t i = 0; i < count; ++i) {
    std::string_view e = std::string_view(dir).substr(i * kDirEntrySize, kDirEntrySize);
    State::Dir& d = state->Dirs[i];
    uint8_t type = static_cast<uint8_t>(e[0x42]);
    // The slot keeps its place with default values, because the tree links are positions in this
    // array.
    if (type != 1 && type != 2 && type != 5) continue;  // unused slot
    d.Public.Type = static_cast<EntryType>(type);
    // The name field is the 64 bytes before this length, so a larger value would run into the
    // other fields.
    size_t name_bytes = std::min<size_t>(le16(e, 0x40), 64);
    for (size_t j = 0; j + 1 < name_bytes; j += 2) {
      char32_t unit = le16(e, j);
      if (unit == 0) break;
      // Units are converted one at a time, so a surrogate pair becomes two replacement characters.
      if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
      base::AppendRune(d.Public.Name, unit);
    }
    d.Left = le32(e, 0x44);
    d.Right = le32(e, 0x48);
    d.Child = le32(e, 0x4C);
    d.Start = le32(e, 0x74);
    d.Public.Size = le32(e, 0x78);
    // Version 3 files may hold junk in the upper half of the size.
    if (major == 4) d.Public.Size |= uint64_t{le32(e, 0x7C)} << 32;
  }
  if (state->Dirs[0].Public.Type != EntryType::Root) return base::Fail(corrupt("第一個目錄項目不是根"));

  // The mini stream (the root entry's content) holds the small streams,
  // chained through the mini allocation table.
  const State::Dir& root = state->Dirs[0];
  if (root.Public.Size > kCompoundStreamCap) return base::Fail(corrupt("迷你串流過大"));
  uint32_t mini_fat_start = le32(bytes, 0x3C);
  uint32_t mini_fat_sectors = le32(bytes, 0x40);
  if (root.Public.Size > 0 && mini_fat_sectors > 0) {
    std::string mini_fat;
    if (mini_fat_sectors > state->SectorCount) return base::Fail(corrupt("迷你配置表磁區數超出檔案"));
    RETURN_IF_ERROR(
        state->ReadRegular(mini_fat_start, uint64_t{mini_fat_sectors} * state->SectorSize, mini_fat));
    state->MiniFat.resize(mini_fat.size() / 4);
    for (size_t i = 0; i < state->MiniFat.size(); ++i) state->MiniFat[i] = le32(mini_fat, 4 * i);
    RETURN_IF_ERROR(state->ReadRegular(root.Start, root.Public.Size, state->MiniStream));
  }
  return CompoundFile(std::move(state));
}

size_t CompoundFile::EntryCount() const {
  return state_->Dirs.size();
}

// Throws std::out_of_range for a bad index, unlike Children, which returns an empty list.
const CompoundFile::Entry& CompoundFile::At(uint32_t index) const {
  return state_->Dirs.at(index).Public;
}

std::vector<uint32_t> CompoundFile::Children(uint32_t storage) const {
  std::vector<uint32_t> out;
  const auto& dirs = state_->Dirs;
  if (storage >= dirs.size()) return out;
  EntryType type = dirs[storage].Public.Type;
  if (type != EntryType::Storage && type != EntryType::Root) return out;
  // In-order walk of the sibling tree with an explicit stack; an entry met
  // twice (a crafted cycle, or a node shared by two trees) is not entered again.
  std::vector<bool> seen(dirs.size(), false);
  std::vector<uint32_t> stack;
  uint32_t node = dirs[storage].Child;
  while (node < dirs.size() || !stack.empty()) {
    while (node < dirs.size() && !seen[node]) {
      seen[node] = true;
      stack.push_back(node);
      node = dirs[node].Left;
    }
    // A child or right link to an entry already seen can arrive here with nothing left to unwind;
    // the outer condition alone would not stop that.
    if (stack.empty()) break;
    node = stack.back();
    stack.pop_back();
    // With 3 on top, 1 to its left and 5 to its right, the order is 1, 3, 5.
    if (dirs[node].Public.Type != EntryType::Empty) out.push_back(node);
    node = dirs[node].Right;
  }
  return out;
}

// Walks the whole sibling tree on each call; of several matching names the first in tree order
// wins.
std::optional<uint32_t> CompoundFile::FindChild(uint32_t storage, std::string_view name) const {
  for (uint32_t child : Children(storage)) {
    if (asciiEqualFold(state_->Dirs[child].Public.Name, name)) return child;
  }
  return std::nullopt;
}

// Empty parts are skipped, so "/a//b" equals "a/b" and an empty path gives the root. A path that
// continues below a stream finds nothing, since Children is empty there.
std::optional<uint32_t> CompoundFile::Find(std::string_view path) const {
  uint32_t at = kRoot;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    auto next = FindChild(at, part);
    if (!next) return std::nullopt;
    at = *next;
  }
  return at;
}

base::Result<std::string> CompoundFile::ReadStream(uint32_t index) const {
  if (index >= state_->Dirs.size() || state_->Dirs[index].Public.Type != EntryType::Stream)
    return base::Fail(corrupt("不是串流"));
  const State::Dir& d = state_->Dirs[index];
  // Has to precede the reserve, which trusts the recorded size.
  if (d.Public.Size > kCompoundStreamCap) return base::Fail(corrupt("串流過大"));
  std::string out;
  if (d.Public.Size == 0) return out;
  out.reserve(static_cast<size_t>(d.Public.Size));
  // The size alone picks the table: 4095 bytes are in the mini stream, 4096 in regular sectors.
  if (d.Public.Size < state_->MiniCutoff) {
    RETURN_IF_ERROR(state_->ReadMini(d.Start, d.Public.Size, out));
  } else {
    RETURN_IF_ERROR(state_->ReadRegular(d.Start, d.Public.Size, out));
  }
  return out;
}

base::Result<std::string> CompoundFile::ReadStream(std::string_view path) const {
  auto index = Find(path);
  if (!index)
    return base::Fail(base::Error::New(base::Sprintf("複合文件缺少 %s", path), base::ErrorKind::Parse));
  return ReadStream(*index);
}

base::Result<std::string_view> CompoundFile::ViewStream(uint32_t index, std::string& storage) const {
  const State& st = *state_;
  if (index < st.Dirs.size() && st.Dirs[index].Public.Type == EntryType::Stream) {
    const State::Dir& d = st.Dirs[index];
    uint64_t size = d.Public.Size;
    if (size == 0) return std::string_view();
    // A regular stream whose chain runs start, start+1, ... over sectors
    // wholly inside the file reads as ReadStream would give it.
    if (size >= st.MiniCutoff && size <= kCompoundStreamCap) {
      uint64_t sectors = (size + st.SectorSize - 1) / st.SectorSize;
      uint64_t first = uint64_t{d.Start} + 1;
      // For 5000 bytes from sector 7, `sectors` is 10, Fat[7] to Fat[15] must hold 8 to 16, and
      // the view covers bytes 4096 to 9096. The last sector's own link is not tested, just as
      // Follow stops once it has the size.
      bool contiguous = d.Start <= kMaxRegularSector && d.Start + sectors <= st.Fat.size() &&
                        first * st.SectorSize + size <= st.Bytes.size();
      for (uint64_t k = 0; contiguous && k + 1 < sectors; ++k)
        contiguous = st.Fat[static_cast<size_t>(d.Start + k)] == d.Start + k + 1;
      if (contiguous)
        return st.Bytes.substr(static_cast<size_t>(first * st.SectorSize), static_cast<size_t>(size));
    }
  }
  // Everything else, errors included, goes through ReadStream. The view then lasts only while the
  // caller leaves `storage` unchanged; on the direct returns above, `storage` is not touched.
  ASSIGN_OR_RETURN(storage, ReadStream(index));
  return std::string_view(storage);
}

base::Result<std::string_view> CompoundFile::ViewStream(std::string_view path, std::string& storage) const {
  auto index = Find(path);
  if (!index)
    return base::Fail(base::Error::New(base::Sprintf("複合文件缺少 %s", path), base::ErrorKind::Parse));
  return ViewStream(*index, storage);
}

}  // namespace collector
