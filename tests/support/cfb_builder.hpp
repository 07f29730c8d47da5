// Builds small compound files (version 3, 512-byte sectors) in memory for
// tests: streams of 4096 bytes and more in regular sectors, smaller ones in
// the mini stream, as a real writer lays them out. Storages are made from
// "/" in the names ("sub/stream" puts the stream into storage "sub").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_cfb {

// Table values that are not sector numbers: the end of a chain, an unused slot (also "no entry" in
// directory links), and a sector holding the allocation table itself.
inline constexpr uint32_t kEnd = 0xFFFFFFFE;
inline constexpr uint32_t kFree = 0xFFFFFFFF;
inline constexpr uint32_t kFatSect = 0xFFFFFFFD;

// Little-endian, low 16 bits only. Overwrites in place, so `b` must already reach past `at + 1`.
inline void Put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
// Each byte goes through uint8_t first: where char is signed, a byte of 0x80 or more would
// otherwise spread its sign over the higher bits.
inline uint32_t Get32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

struct Built {
  std::string Bytes;
  // Streams under 4096 bytes give a mini sector number, larger ones a regular one, and empty ones
  // kEnd. The key is the full path, storages included.
  std::map<std::string, uint32_t> Start;  // stream name -> first (regular or mini) sector
};

// Streams by path, in the order given.
inline Built BuildCompound(const std::vector<std::pair<std::string, std::string>>& streams) {
  // The index here is the sector number, and `fat` grows in step: fat[n] names the sector that
  // follows n.
  std::vector<std::string> sectors;  // regular sectors' contents
  std::vector<uint32_t> fat;
  // Appends `data` as zero-padded sectors linked in sequence and returns the first one's number.
  // With 3 sectors present, 1000 bytes become sectors 3 and 4: fat[3] = 4, fat[4] = kEnd, and 3 is
  // returned.
  auto chain = [&](const std::string& data) -> uint32_t {
    if (data.empty()) return kEnd;
    uint32_t first = static_cast<uint32_t>(sectors.size());
    for (size_t at = 0; at < data.size(); at += 512) {
      std::string s = data.substr(at, 512);
      s.resize(512, '\0');
      sectors.push_back(s);
      fat.push_back(static_cast<uint32_t>(sectors.size()));
    }
    fat.back() = kEnd;
    return first;
  };
  std::string mini;
  std::vector<uint32_t> mini_fat;
  Built out;

  struct Dir {
    std::string Name;
    uint8_t Type;
    uint32_t Start = kEnd, Size = 0;
    std::vector<uint32_t> Kids;
  };
  // The index in `dirs` is the entry's number in the directory, and the root must be entry 0.
  // Types are 5 for the root, 1 for a storage, 2 for a stream.
  std::vector<Dir> dirs{{"Root Entry", 5}};
  // Finds the child `name` of `parent` or adds it, so "sub/a" and "sub/b" share one storage.
  // Entries are passed by index because push_back may move the vector's elements.
  auto storage = [&](uint32_t parent, const std::string& name) -> uint32_t {
    for (uint32_t k : dirs[parent].Kids)
      if (dirs[k].Name == name) return k;
    dirs.push_back({name, 1});
    uint32_t id = static_cast<uint32_t>(dirs.size() - 1);
    dirs[parent].Kids.push_back(id);
    return id;
  };
  for (const auto& [path, data] : streams) {
    uint32_t parent = 0;
    std::string rest = path;
    // Each turn goes down one storage: "a/b/c" enters "a", then "b", and leaves "c" as the
    // stream's name.
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1))
      parent = storage(parent, rest.substr(0, slash));
    Dir d{rest, 2};
    d.Size = static_cast<uint32_t>(data.size());
    // The same limit goes into the header at 0x38. Readers choose between the regular and the mini
    // table by it, so the two must agree.
    if (data.size() >= 4096) {
      d.Start = chain(data);
    } else if (!data.empty()) {
      // Mini sectors are 64 bytes. In an empty mini stream, 100 bytes take mini sectors 0 and 1
      // (mini_fat[0] = 1, mini_fat[1] = kEnd), and the next small stream starts at 2.
      d.Start = static_cast<uint32_t>(mini.size() / 64);
      for (size_t at = 0; at < data.size(); at += 64) {
        std::string s = data.substr(at, 64);
        s.resize(64, '\0');
        mini += s;
        mini_fat.push_back(static_cast<uint32_t>(mini.size() / 64));
      }
      mini_fat.back() = kEnd;
    }
    out.Start[path] = d.Start;
    dirs.push_back(d);
    dirs[parent].Kids.push_back(static_cast<uint32_t>(dirs.size() - 1));
  }
  // The mini stream is itself a regular chain owned by the root entry, so it can be laid only
  // after all streams have been gathered.
  dirs[0].Start = chain(mini);
  dirs[0].Size = static_cast<uint32_t>(mini.size());
  std::string mini_fat_bytes(mini_fat.size() * 4, '\0');
  for (size_t i = 0; i < mini_fat.size(); ++i) Put32(mini_fat_bytes, 4 * i, mini_fat[i]);
  uint32_t mini_fat_start = chain(mini_fat_bytes);
  uint32_t mini_fat_sectors = static_cast<uint32_t>((mini_fat_bytes.size() + 511) / 512);

  std::string dir_bytes(dirs.size() * 128, '\0');
  for (size_t i = 0; i < dirs.size(); ++i) {
    size_t at = i * 128;
    const Dir& d = dirs[i];
    size_t n = 0;
    // Widens each byte to a UTF-16 unit, which suits ASCII names. The field ends at 0x40, leaving
    // room for 31 characters and the terminator.
    for (char c : d.Name) Put16(dir_bytes, at + 2 * n++, static_cast<unsigned char>(c));
    // The length is in bytes and counts the terminator: "Root Entry" gives 22.
    Put16(dir_bytes, at + 0x40, static_cast<uint32_t>(2 * (n + 1)));
    dir_bytes[at + 0x42] = static_cast<char>(d.Type);
    dir_bytes[at + 0x43] = 1;  // black
    Put32(dir_bytes, at + 0x44, kFree);
    Put32(dir_bytes, at + 0x48, kFree);
    // A parent points to its first child only; the others are reached through the right links set
    // below.
    Put32(dir_bytes, at + 0x4C, d.Kids.empty() ? kFree : d.Kids[0]);
    Put32(dir_bytes, at + 0x74, d.Start);
    Put32(dir_bytes, at + 0x78, d.Size);
  }
  // Siblings as a chain of right links: a valid, if unbalanced, tree.
  for (const Dir& d : dirs)
    for (size_t k = 0; k + 1 < d.Kids.size(); ++k) Put32(dir_bytes, d.Kids[k] * 128 + 0x48, d.Kids[k + 1]);
  // chain copies the bytes, so the start sectors and sibling links must all be in place by now.
  uint32_t dir_start = chain(dir_bytes);

  // The allocation table comes last and covers itself.
  uint32_t fat_sectors = 1;
  while ((sectors.size() + fat_sectors) > fat_sectors * 128) ++fat_sectors;
  // The table needs a slot for its own sectors too: 127 sectors fit with one table sector (128
  // slots), while 128 sectors need two.
  uint32_t fat_start = static_cast<uint32_t>(sectors.size());
  // `fat` has one entry per sector so far, so these land on the table's own sectors; the rest of
  // the last table sector is marked free.
  for (uint32_t i = 0; i < fat_sectors; ++i) fat.push_back(kFatSect);
  fat.resize(fat_sectors * 128, kFree);

  std::string header(512, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  Put16(header, 0x18, 0x3E);
  Put16(header, 0x1A, 3);
  Put16(header, 0x1C, 0xFFFE);
  // Sector sizes are stored as powers of two: 9 for 512 bytes, 6 for the mini stream's 64.
  Put16(header, 0x1E, 9);
  Put16(header, 0x20, 6);
  Put32(header, 0x2C, fat_sectors);
  Put32(header, 0x30, dir_start);
  Put32(header, 0x38, 4096);
  Put32(header, 0x3C, mini_fat_start == kEnd ? kEnd : mini_fat_start);
  Put32(header, 0x40, mini_fat_sectors);
  Put32(header, 0x44, kEnd);
  Put32(header, 0x48, 0);
  // The table's sectors are listed in the header alone (0x44 and 0x48 declare no further list), so
  // 109 * 128 = 13952 sectors, about 7 MB, is the most a built file can hold.
  for (size_t i = 0; i < 109; ++i)
    Put32(header, 0x4C + 4 * i, i < fat_sectors ? fat_start + static_cast<uint32_t>(i) : kFree);
  out.Bytes = header;
  // The header fills the first 512 bytes, so sector n begins at (n + 1) * 512. The table follows
  // the other sectors, matching fat_start.
  for (const std::string& s : sectors) out.Bytes += s;
  std::string fat_bytes(fat.size() * 4, '\0');
  for (size_t i = 0; i < fat.size(); ++i) Put32(fat_bytes, 4 * i, fat[i]);
  out.Bytes += fat_bytes;
  return out;
}

// Offset of the allocation-table slot of regular sector `s` (first FAT sector).
inline size_t FatSlot(const std::string& bytes, uint32_t s) {
  // Holds for `s` below 128, the slots of one table sector. With the table at sector 3, the slot
  // of sector 2 is at 4 * 512 + 8 = 2056.
  return (size_t{Get32(bytes, 0x4C)} + 1) * 512 + 4 * size_t{s};
}

}  // namespace testing_cfb
