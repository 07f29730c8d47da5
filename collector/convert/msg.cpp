// Outlook messages: a compound file whose streams hold the message's
// properties, one stream per property ("__substg1.0_" with the property's
// id and type in hexadecimal) plus one stream of the fixed-size ones.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/convert/cfb.hpp"
#include "collector/convert/encoding.hpp"
#include "collector/convert/mail.hpp"
#include "collector/convert/rtf.hpp"

namespace collector {
namespace {

// Property ids.
constexpr uint16_t kSubject = 0x0037;
constexpr uint16_t kClientSubmitTime = 0x0039;
constexpr uint16_t kSentRepresentingName = 0x0042;
constexpr uint16_t kSentRepresentingEmail = 0x0065;
constexpr uint16_t kSenderName = 0x0C1A;
constexpr uint16_t kSenderEmail = 0x0C1F;
constexpr uint16_t kDisplayCc = 0x0E03;
constexpr uint16_t kDisplayTo = 0x0E04;
constexpr uint16_t kDeliveryTime = 0x0E06;
constexpr uint16_t kBody = 0x1000;
constexpr uint16_t kRtfCompressed = 0x1009;
constexpr uint16_t kHtml = 0x1013;
constexpr uint16_t kDisplayName = 0x3001;
constexpr uint16_t kEmailAddress = 0x3003;
// Looked up under two types: as binary for an ordinary file's bytes, as an object for the storage
// of an embedded message.
constexpr uint16_t kAttachData = 0x3701;
constexpr uint16_t kAttachFilename = 0x3704;
constexpr uint16_t kAttachMethod = 0x3705;
constexpr uint16_t kAttachLongFilename = 0x3707;
constexpr uint16_t kRecipientType = 0x0C15;
constexpr uint16_t kSmtpAddress = 0x39FE;
constexpr uint16_t kInternetCodePage = 0x3FDE;
constexpr uint16_t kMessageCodePage = 0x3FFD;
constexpr uint16_t kSenderSmtpAddress = 0x5D01;
constexpr uint16_t kAttachmentHidden = 0x7FFE;

// Property types.
constexpr uint16_t kTypeLong = 0x0003;
constexpr uint16_t kTypeBoolean = 0x000B;
constexpr uint16_t kTypeObject = 0x000D;
constexpr uint16_t kTypeString8 = 0x001E;
constexpr uint16_t kTypeUnicode = 0x001F;
constexpr uint16_t kTypeTime = 0x0040;
constexpr uint16_t kTypeBinary = 0x0102;

constexpr uint32_t kAttachEmbeddedMessage = 5;

// Does no bounds check, so the caller must make sure four bytes follow `at`. Each char goes
// through uint8_t first, or a byte of 0x80 and above could sign-extend over the higher bytes.
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Id first, then type, four uppercase digits each: the subject as Unicode text gives
// "__substg1.0_0037001F".
std::string streamName(uint16_t id, uint16_t type) {
  char name[24];
  std::snprintf(name, sizeof name, "__substg1.0_%04X%04X", static_cast<unsigned>(id),
                static_cast<unsigned>(type));
  return name;
}

// The compressed RTF body (MS-OXRTFCP): an LZ77 variant over a 4 KiB
// dictionary that starts out holding common RTF words.
constexpr std::string_view kRtfPreset =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";

// Fails only on a short header or an unknown kind. Data that ends early gives the text decoded so
// far, so a cut message still shows some of its body.
base::Result<std::string> decompressRtf(std::string_view in) {
  if (in.size() < 16) return base::Fail("msg 的 RTF 內文損壞：太短");
  const uint32_t raw_size = le32(in, 4);
  const uint32_t kind = le32(in, 8);
  std::string_view data = in.substr(16);
  // The stated size bounds the output, and so does the document limit.
  const size_t cap = std::min<uint64_t>(raw_size, kCompoundStreamCap);
  if (kind == 0x414C454D) return std::string(data.substr(0, cap));                   // "MELA": stored as is
  if (kind != 0x75465A4C) return base::Fail("msg 的 RTF 內文損壞：不明的壓縮方式");  // "LZFu"
  std::array<char, 4096> dict{};
  std::memcpy(dict.data(), kRtfPreset.data(), kRtfPreset.size());
  // Writing goes on right after the preset, so the first references can already reach its words.
  // The counter only grows and is wrapped at each use.
  size_t write = kRtfPreset.size();
  std::string out;
  // The guess is bounded by the input as well, so a header stating a huge size reserves no more
  // than four times the data.
  out.reserve(std::min<size_t>(cap, data.size() * 4));
  size_t i = 0;
  while (i < data.size() && out.size() < cap) {
    // Each control byte describes up to eight items, lowest bit first: 0 is a literal byte, 1 a
    // two-byte reference into the dictionary.
    const auto control = static_cast<uint8_t>(data[i++]);
    for (int bit = 0; bit < 8 && i < data.size() && out.size() < cap; ++bit) {
      if ((control & (1u << bit)) == 0) {
        char c = data[i++];
        out += c;
        dict[write++ % 4096] = c;
        continue;
      }
      if (i + 1 >= data.size()) return out;
      const unsigned ref =
          static_cast<unsigned>(static_cast<uint8_t>(data[i])) << 8 | static_cast<uint8_t>(data[i + 1]);
      i += 2;
      // The upper 12 bits are a dictionary position, the lower 4 the length less two: bytes 0x12
      // 0x34 give position 0x123 and length 6.
      const size_t offset = ref >> 4;
      const size_t length = (ref & 0xF) + 2;
      if (offset == write % 4096) return out;  // the end marker
      // Copied byte by byte because source and target may overlap: a reference one position behind
      // the write point with length 5 repeats the last byte five times. A block copy would read
      // bytes not yet written.
      for (size_t k = 0; k < length && out.size() < cap; ++k) {
        char c = dict[(offset + k) % 4096];
        out += c;
        dict[write++ % 4096] = c;
      }
    }
  }
  return out;
}

// One property container: the message, an attachment, a recipient or an
// embedded message, each a storage of the compound file.
class PropertyBag {
 public:
  // A missing or unreadable property stream is no error: fixed_ stays empty and Fixed then finds
  // nothing.
  PropertyBag(const CompoundFile& file, uint32_t storage, size_t header_size, unsigned code_page)
      : file_(file), storage_(storage), code_page_(code_page) {
    auto index = file_.FindChild(storage_, "__properties_version1.0");
    if (index) {
      if (auto bytes = file_.ReadStream(*index)) fixed_ = std::move(*bytes);
    }
    header_size_ = header_size;
  }

  // The code page is itself a property of the message, so the bag has to exist before it is known.
  // Only 8-bit strings read by Text depend on it.
  void SetCodePage(unsigned code_page) { code_page_ = code_page; }

  // A fixed-size property's 8 value bytes, read as a number.
  std::optional<uint64_t> Fixed(uint16_t id, uint16_t type) const {
    // Entries are 16 bytes, the tag at 0 and the value at 8. The loop bound drops a partial last
    // entry and keeps every le32 inside the stream, also when the stream is shorter than its
    // header.
    for (size_t at = header_size_; at + 16 <= fixed_.size(); at += 16) {
      const uint32_t tag = le32(fixed_, at);
      if (tag == (static_cast<uint32_t>(id) << 16 | type))
        return static_cast<uint64_t>(le32(fixed_, at + 8)) | static_cast<uint64_t>(le32(fixed_, at + 12))
                                                                 << 32;
    }
    return std::nullopt;
  }

  // A text property, in whichever of its two forms is stored.
  std::string Text(uint16_t id) const {
    // The Unicode form wins, since it needs no code page from the message; 1200 is UTF-16LE. A
    // missing property and an empty one both come back as "".
    if (auto wide = Stream(id, kTypeUnicode)) return TrimNul(DecodeCodePage(*wide, 1200));
    if (auto narrow = Stream(id, kTypeString8)) return TrimNul(DecodeCodePage(*narrow, code_page_));
    return "";
  }

  std::optional<std::string> Stream(uint16_t id, uint16_t type) const {
    auto index = file_.FindChild(storage_, streamName(id, type));
    if (!index) return std::nullopt;
    auto bytes = file_.ReadStream(*index);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  // Gives the entry's index without looking at its kind; the caller checks that it really is a
  // storage.
  std::optional<uint32_t> Storage(uint16_t id, uint16_t type) const {
    return file_.FindChild(storage_, streamName(id, type));
  }

 private:
  static std::string TrimNul(std::string s) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }

  // Held by reference, so the compound file must outlive the bag.
  const CompoundFile& file_;
  uint32_t storage_;
  unsigned code_page_;
  std::string fixed_;
  size_t header_size_ = 0;
};

// A FILETIME (100 ns since 1601) as a mail date: "Tue, 30 Jan 2024 05:36:20 +0000".
std::string mailDate(uint64_t filetime) {
  if (filetime == 0) return "";
  int64_t seconds = static_cast<int64_t>(filetime / 10000000) - 11644473600LL;
  // Rounds down, where plain division would round towards zero: for -1 second this gives day -1
  // and a rest of 86399, that is 23:59:59 of the day before.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  // Years are counted from 1 March here, so a leap day falls at the end. For 30 Jan 2024, days is
  // 19752, era 5, doe 8735, yoe 23, doy 335 and mp 10, which gives day 30 of month 1.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before: 2023 becomes 2024 in the example
  // above.
  if (m <= 2) ++y;
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Day 0 was a Thursday, hence the order of kDays. The second modulo keeps the index from going
  // negative before 1970: day -1 gives 6, Wednesday.
  int64_t weekday = ((days % 7) + 7) % 7;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d +0000", kDays[weekday], static_cast<int>(d),
                kMonths[m - 1], static_cast<int>(y), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

bool isAddress(std::string_view s) {
  return s.find('@') != std::string_view::npos;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (n.empty()) continue;
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

// The fixed-property stream starts with a header: 32 bytes for a message
// of its own, 24 for one embedded in another.
MailMessage readMessage(const CompoundFile& file, uint32_t storage, bool embedded) {
  // Opened with code page 0, as only fixed-size properties are read until SetCodePage below; any
  // Text call must come after it.
  PropertyBag bag(file, storage, embedded ? 24 : 32, 0);
  unsigned code_page = 0;
  if (auto cp = bag.Fixed(kMessageCodePage, kTypeLong)) code_page = static_cast<unsigned>(*cp);
  if (code_page == 0) {
    if (auto cp = bag.Fixed(kInternetCodePage, kTypeLong)) code_page = static_cast<unsigned>(*cp);
  }
  bag.SetCodePage(code_page);
  // Text prefers the message code page, HTML bytes the internet one: with 950 and 65001 stored, an
  // 8-bit subject is read as 950 and the HTML as 65001.
  unsigned html_code_page = code_page;
  if (auto cp = bag.Fixed(kInternetCodePage, kTypeLong)) html_code_page = static_cast<unsigned>(*cp);

  MailMessage m;
  std::string name = bag.Text(kSenderName);
  if (name.empty()) name = bag.Text(kSentRepresentingName);
  std::string address = bag.Text(kSenderSmtpAddress);
  // Each fallback is tried only while no address with an "@" has been found, so a good SMTP
  // address is not overwritten.
  for (uint16_t id : {kSenderEmail, kSentRepresentingEmail}) {
    if (!isAddress(address)) address = bag.Text(id);
  }
  if (!isAddress(address)) address.clear();  // an Exchange directory name says nothing here
  if (!name.empty() && !address.empty() && name != address) {
    m.From = name + " <" + address + ">";
  } else {
    m.From = !address.empty() ? address : name;
  }
  m.To = bag.Text(kDisplayTo);
  m.Cc = bag.Text(kDisplayCc);
  m.Subject = bag.Text(kSubject);
  auto time = bag.Fixed(kClientSubmitTime, kTypeTime);
  if (!time) time = bag.Fixed(kDeliveryTime, kTypeTime);
  if (time) m.Date = mailDate(*time);

  // Recipients fill To and Cc when the display lists are missing.
  std::vector<std::string> to, cc;
  for (uint32_t child : file.Children(storage)) {
    const CompoundFile::Entry& e = file.At(child);
    if (e.Type != CompoundFile::EntryType::Storage) continue;
    if (e.Name.starts_with("__recip_version1.0_")) {
      PropertyBag r(file, child, 8, code_page);
      std::string who = r.Text(kDisplayName);
      std::string smtp = r.Text(kSmtpAddress);
      if (!isAddress(smtp)) smtp = r.Text(kEmailAddress);
      if (isAddress(smtp) && smtp != who) who = who.empty() ? smtp : who + " <" + smtp + ">";
      // A recipient without a type counts as To. Types other than 1 and 2, such as Bcc (3), go in
      // neither list.
      auto type = r.Fixed(kRecipientType, kTypeLong).value_or(1);
      if (type == 1) to.push_back(who);
      if (type == 2) cc.push_back(who);
    }
  }
  if (m.To.empty()) m.To = joinNames(to);
  if (m.Cc.empty()) m.Cc = joinNames(cc);

  m.Body = bag.Text(kBody);
  if (auto html = bag.Stream(kHtml, kTypeBinary)) {
    m.HtmlBody = DecodeCodePage(*html, html_code_page);
  } else {
    m.HtmlBody = bag.Text(kHtml);
  }
  // RTF is the last resort. If unpacking or reading it fails, the body stays empty and the rest of
  // the message is still shown.
  if (m.Body.empty() && m.HtmlBody.empty()) {
    if (auto rtf = bag.Stream(kRtfCompressed, kTypeBinary)) {
      if (auto raw = decompressRtf(*rtf)) {
        if (auto text = ExtractRTF(*raw)) m.Body = std::move(*text);
      }
    }
  }

  for (uint32_t child : file.Children(storage)) {
    const CompoundFile::Entry& e = file.At(child);
    if (e.Type != CompoundFile::EntryType::Storage || !e.Name.starts_with("__attach_version1.0_")) continue;
    // Counts kept attachments only; the hidden ones skipped below do not use up the limit.
    if (m.Attachments.size() >= kMailAttachmentLimit) break;
    PropertyBag a(file, child, 8, code_page);
    // Only the lowest of the eight value bytes decides.
    if (a.Fixed(kAttachmentHidden, kTypeBoolean).value_or(0) & 0xFF) continue;  // pictures the HTML shows
    MailAttachment att;
    att.Name = a.Text(kAttachLongFilename);
    if (att.Name.empty()) att.Name = a.Text(kAttachFilename);
    if (att.Name.empty()) att.Name = a.Text(kDisplayName);
    // Keeps a name on one line in the attachment list and in its heading. Bytes of multi-byte
    // UTF-8 characters are 0x80 and above, so they stay untouched.
    for (char& c : att.Name) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    auto inner = a.Storage(kAttachData, kTypeObject);
    if (a.Fixed(kAttachMethod, kTypeLong).value_or(0) == kAttachEmbeddedMessage && inner &&
        file.At(*inner).Type == CompoundFile::EntryType::Storage) {
      if (att.Name.empty()) att.Name = "message";
      att.Name += ".msg";
      // Rendered here, as attachments of other kinds are by RenderMail.
      if (MailDepth() < kMailAttachmentDepthLimit) {
        // Must be in place before readMessage, which recurses into further embedded messages
        // itself. Starting at depth 0, three nested levels are rendered; at depth 3 Text stays
        // unset and the message is only listed by name.
        MailDepthGuard guard;
        att.Text = RenderMail(readMessage(file, *inner, true));
      }
    } else {
      if (att.Name.empty()) att.Name = "attachment";
      // When the data can't be read, the attachment is kept with empty Bytes, so its name still
      // appears in the list.
      if (auto data = a.Stream(kAttachData, kTypeBinary)) att.Bytes = std::move(*data);
    }
    m.Attachments.push_back(std::move(att));
  }
  return m;
}

}  // namespace

// Fails only when the compound file can't be opened; absent properties just leave their fields
// empty.
base::Result<std::string> ExtractMSG(std::string_view bytes) {
  auto file = CompoundFile::Open(bytes);
  if (!file) return base::Fail(base::Errorf("msg 打不開（不是 Outlook 郵件或檔案損壞）：%w", file.error()));
  return RenderMail(readMessage(*file, CompoundFile::kRoot, false));
}

}  // namespace collector
