// PowerPoint 97–2003 decks: the "PowerPoint Document" stream is a tree of
// records. The last edit (found through the "Current User" stream) leads to
// the persist directory, which maps object ids to record offsets; the
// document's slide list gives the slides in order, each a container whose
// drawing holds its text atoms or references the outline text kept in the
// slide list itself. Notes are paired with slides by slide id; master slides
// are never visited.
#include <algorithm>
#include <map>
#include <set>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/cfb.hpp"
#include "collector/convert/convert.hpp"
#include "collector/convert/ole.hpp"
#include "collector/convert/pptx.hpp"

namespace collector {
namespace {

enum : uint16_t {
  kDocument = 0x03E8,
  kSlide = 0x03EE,
  kNotes = 0x03F0,
  kNotesAtom = 0x03F1,
  kSlidePersistAtom = 0x03F3,
  kOutlineTextRef = 0x0F9E,
  kTextHeader = 0x0F9F,
  kTextChars = 0x0FA0,
  kTextBytes = 0x0FA8,
  kSlideListWithText = 0x0FF0,
  kUserEdit = 0x0FF5,
  kPersistDirectory = 0x1772,
  kCryptSession = 0x2F14,
};

constexpr int kDepthLimit = 32;
constexpr size_t kEditChainLimit = 4096;

struct Rec {
  uint16_t Instance;
  uint16_t Type;
  bool Container;
  std::string_view Data;
};

// The record at `at`, its data cut to what the stream holds.
bool recordAt(std::string_view s, uint64_t at, Rec* r) {
  if (at > s.size() || s.size() - at < 8) return false;
  uint16_t head = OleLe16(s, static_cast<size_t>(at));
  r->Instance = head >> 4;
  r->Container = (head & 0x0F) == 0x0F;
  r->Type = OleLe16(s, static_cast<size_t>(at) + 2);
  uint32_t length = OleLe32(s, static_cast<size_t>(at) + 4);
  size_t start = static_cast<size_t>(at) + 8;
  r->Data = s.substr(start, std::min<size_t>(length, s.size() - start));
  return true;
}

// Calls `visit` for each record directly inside `data`.
template <class Visit>
void children(std::string_view data, Visit visit) {
  for (size_t at = 0; at + 8 <= data.size();) {
    Rec r;
    recordAt(data, at, &r);
    visit(r);
    at += 8 + r.Data.size();
  }
}

std::string atomText(const Rec& r) {
  std::string raw;
  if (r.Type == kTextChars) {
    AppendUTF16LE(raw, r.Data);
  } else {
    for (char c : r.Data) base::AppendRune(raw, Cp1252Rune(static_cast<uint8_t>(c)));
  }
  // Paragraphs end with CR, line breaks inside them are vertical tabs.
  for (char& c : raw) {
    if (c == '\r' || c == '\v') c = '\n';
  }
  return NFKC(raw);
}

// The texts of one slide list, grouped by the persist atom they follow.
struct ListEntry {
  uint32_t PersistId = 0;
  uint32_t SlideId = 0;
  std::vector<std::string> Texts;
};

std::vector<ListEntry> slideList(std::string_view list) {
  std::vector<ListEntry> out;
  children(list, [&](const Rec& r) {
    if (r.Type == kSlidePersistAtom) {
      out.push_back(ListEntry{OleLe32(r.Data, 0), OleLe32(r.Data, 12), {}});
    } else if ((r.Type == kTextChars || r.Type == kTextBytes) && !out.empty()) {
      out.back().Texts.push_back(atomText(r));
    }
  });
  return out;
}

// The text of a slide or notes container: its text atoms in drawing order,
// outline references resolved against the slide list's texts, and list
// texts that no reference names at the end.
std::string containerText(std::string_view data, const std::vector<std::string>& outline) {
  std::string out;
  std::vector<bool> used(outline.size(), false);
  auto add = [&](std::string_view text) {
    std::string_view t = TrimUnicodeSpace(text);
    if (t.empty()) return;
    out += t;
    out += '\n';
  };
  // Depth-first with an explicit stack of the containers still to finish.
  struct Frame {
    std::string_view Data;
    size_t At;
  };
  std::vector<Frame> stack{{data, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.At + 8 > f.Data.size()) {
      stack.pop_back();
      continue;
    }
    Rec r;
    recordAt(f.Data, f.At, &r);
    f.At += 8 + r.Data.size();
    if (r.Container) {
      if (stack.size() < kDepthLimit) stack.push_back({r.Data, 0});
    } else if (r.Type == kTextChars || r.Type == kTextBytes) {
      add(atomText(r));
    } else if (r.Type == kOutlineTextRef) {
      uint32_t index = OleLe32(r.Data, 0);
      if (index < outline.size() && !used[index]) {
        used[index] = true;
        add(outline[index]);
      }
    }
  }
  for (size_t i = 0; i < outline.size(); ++i) {
    if (!used[i]) add(outline[i]);
  }
  return out;
}

base::Error pptError(std::string_view what) {
  return base::Error::New(base::Sprintf("ppt %s", what), base::ErrorKind::Parse);
}

struct Deck {
  std::vector<std::string> Slides;      // in order; empty when a slide has no text
  std::map<size_t, std::string> Notes;  // by slide position
};

// Object id → record offset, newest edit first; nullopt when the edit
// chain cannot be followed.
base::Result<std::map<uint32_t, uint32_t>> persistDirectory(std::string_view s, uint32_t edit_at,
                                                            uint32_t* document_id, bool* encrypted) {
  std::map<uint32_t, uint32_t> persist;
  std::vector<uint32_t> seen;
  bool first = true;
  uint32_t crypt_id = 0;
  for (uint32_t at = edit_at;;) {
    if (seen.size() >= kEditChainLimit || std::find(seen.begin(), seen.end(), at) != seen.end())
      return base::Fail(pptError("編輯紀錄成環"));
    seen.push_back(at);
    Rec edit;
    if (!recordAt(s, at, &edit) || edit.Type != kUserEdit || edit.Data.size() < 28)
      return base::Fail(pptError("找不到編輯紀錄"));
    if (first) {
      *document_id = OleLe32(edit.Data, 16);
      if (edit.Data.size() >= 32) crypt_id = OleLe32(edit.Data, 28);
      first = false;
    }
    Rec dir;
    if (recordAt(s, OleLe32(edit.Data, 12), &dir) && dir.Type == kPersistDirectory) {
      for (size_t i = 0; i + 4 <= dir.Data.size();) {
        uint32_t head = OleLe32(dir.Data, i);
        uint32_t id = head & 0xFFFFF, count = head >> 20;
        i += 4;
        for (uint32_t k = 0; k < count && i + 4 <= dir.Data.size(); ++k, i += 4) {
          persist.emplace(id + k, OleLe32(dir.Data, i));  // an older edit never replaces a newer one
        }
      }
    }
    uint32_t previous = OleLe32(edit.Data, 8);
    if (previous == 0) break;
    at = previous;
  }
  if (crypt_id != 0) {
    Rec crypt;
    auto it = persist.find(crypt_id);
    if (it != persist.end() && recordAt(s, it->second, &crypt) && crypt.Type == kCryptSession)
      *encrypted = true;
  }
  return persist;
}

base::Result<Deck> readDeck(std::string_view s, std::string_view current_user) {
  // The current user's token tells an encrypted deck.
  if (OleLe32(current_user, 12) == 0xF3D1C4DF)
    return base::Fail(base::Error::New("ppt 有密碼保護，無法讀取"));
  uint32_t edit_at = OleLe32(current_user, 16);
  uint32_t document_id = 0;
  bool encrypted = false;
  ASSIGN_OR_RETURN(auto persist, persistDirectory(s, edit_at, &document_id, &encrypted));
  if (encrypted) return base::Fail(base::Error::New("ppt 有密碼保護，無法讀取"));
  auto object = [&](uint32_t id, uint16_t type, Rec* r) {
    auto it = persist.find(id);
    return it != persist.end() && recordAt(s, it->second, r) && r->Type == type;
  };
  Rec document;
  if (!object(document_id, kDocument, &document)) return base::Fail(pptError("找不到文件記錄"));
  std::vector<ListEntry> slides, notes;
  children(document.Data, [&](const Rec& r) {
    if (r.Type != kSlideListWithText) return;
    if (r.Instance == 0) slides = slideList(r.Data);
    if (r.Instance == 2) notes = slideList(r.Data);
  });
  Deck deck;
  std::map<uint32_t, size_t> position;  // slide id → position
  // A slide or notes object is read once, however many list entries name
  // it: a crafted list cannot make one large object be walked again and again.
  std::set<uint32_t> read;
  for (const ListEntry& entry : slides) {
    position.emplace(entry.SlideId, deck.Slides.size());
    Rec slide;
    bool found = read.insert(entry.PersistId).second && object(entry.PersistId, kSlide, &slide);
    deck.Slides.push_back(containerText(found ? slide.Data : std::string_view(), entry.Texts));
  }
  for (const ListEntry& entry : notes) {
    Rec note;
    if (!read.insert(entry.PersistId).second || !object(entry.PersistId, kNotes, &note)) continue;
    uint32_t slide_id = 0;
    children(note.Data, [&](const Rec& r) {
      if (r.Type == kNotesAtom) slide_id = OleLe32(r.Data, 0);
    });
    auto it = position.find(slide_id);
    if (it != position.end()) deck.Notes[it->second] = containerText(note.Data, entry.Texts);
  }
  return deck;
}

// Without a usable edit chain: the slide containers in stream order.
Deck scanDeck(std::string_view s) {
  Deck deck;
  children(s, [&](const Rec& r) {
    if (r.Type == kSlide) deck.Slides.push_back(containerText(r.Data, {}));
  });
  return deck;
}

}  // namespace

base::Result<std::string> ExtractPPT(std::string_view bytes) {
  auto file = CompoundFile::Open(bytes);
  if (!file)
    return base::Fail(
        base::Errorf("ppt 無法開啟（可能不是 PowerPoint 97–2003 簡報或檔案損壞）：%w", file.error()));
  if (file->Find("EncryptedSummary")) return base::Fail(base::Error::New("ppt 有密碼保護，無法讀取"));
  auto index = file->Find("PowerPoint Document");
  if (!index)
    return base::Fail(base::Error::New("ppt 缺少 PowerPoint Document 串流（不是 PowerPoint 簡報）"));
  ASSIGN_OR_RETURN(std::string stream, file->ReadStream(*index));
  auto current_user = file->ReadStream(std::string_view("Current User"));
  base::Result<Deck> deck = current_user ? readDeck(stream, *current_user) : base::Fail(current_user.error());
  if (!deck) {
    if (deck.error().Message() == "ppt 有密碼保護，無法讀取") return base::Fail(deck.error());
    deck = scanDeck(stream);
  }
  std::string out;
  for (size_t i = 0; i < deck->Slides.size(); ++i) {
    std::string_view remarks;
    if (auto it = deck->Notes.find(i); it != deck->Notes.end()) remarks = it->second;
    AppendSlide(out, static_cast<int64_t>(i + 1), deck->Slides[i], remarks);
  }
  std::string_view whole = TrimUnicodeSpace(out);
  if (whole.empty()) return base::Fail(ErrNoText());
  return std::string(whole);
}

}  // namespace collector
