#include <iconv.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "collector/platform/codepage.hpp"

namespace platform {
namespace {

// iconv's names for the Windows code page numbers the readers meet.
const char* iconvName(unsigned code_page) {
  switch (code_page) {
    case 874:
      return "CP874";
    case 932:
      return "CP932";
    case 936:
      return "CP936";
    case 949:
      return "CP949";
    case 950:
      return "CP950";
    case kCodePageBig5HKSCS:
      return "BIG5-HKSCS";
    case 1250:
      return "CP1250";
    case 1251:
      return "CP1251";
    case 1252:
      return "CP1252";
    case 1253:
      return "CP1253";
    case 1254:
      return "CP1254";
    case 1255:
      return "CP1255";
    case 1256:
      return "CP1256";
    case 1257:
      return "CP1257";
    case 1258:
      return "CP1258";
    case 10000:
      return "MACINTOSH";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 28591:
      return "ISO-8859-1";
    case 28592:
      return "ISO-8859-2";
    case 28593:
      return "ISO-8859-3";
    case 28594:
      return "ISO-8859-4";
    case 28595:
      return "ISO-8859-5";
    case 28596:
      return "ISO-8859-6";
    case 28597:
      return "ISO-8859-7";
    case 28598:
      return "ISO-8859-8";
    case 28599:
      return "ISO-8859-9";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case 50225:
      return "ISO-2022-KR";
    case 51932:
      return "EUC-JP-MS";
    case 51936:
      return "GBK";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 65001:
      return "UTF-8";
    default:
      return nullptr;
  }
}

// Opening a converter costs more than decoding a short run of text, and a
// document asks for the same few code pages again and again: each thread
// keeps the ones it opened.
class ConverterCache {
 public:
  ~ConverterCache() {
    for (auto& [cp, cd] : open_) iconv_close(cd);
  }
  iconv_t Get(unsigned code_page) {
    for (auto& [cp, cd] : open_) {
      if (cp == code_page) return cd;
    }
    const char* name = iconvName(code_page);
    if (name == nullptr) return reinterpret_cast<iconv_t>(-1);
    iconv_t cd = iconv_open("UTF-8", name);
    if (cd != reinterpret_cast<iconv_t>(-1)) open_.emplace_back(code_page, cd);
    return cd;
  }

 private:
  std::vector<std::pair<unsigned, iconv_t>> open_;
};

}  // namespace

std::optional<std::string> DecodeBig5(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP950");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in_ptr = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t done = 0;
  bool ok = true;
  while (in_left > 0) {
    char* out_ptr = out.data() + done;
    size_t out_left = out.size() - done;
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    done = out.size() - out_left;
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      ok = false;  // EILSEQ or a cut-off sequence: not Big5 throughout
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

std::optional<std::string> DecodeCodePage(std::string_view bytes, unsigned code_page) {
  thread_local ConverterCache cache;
  iconv_t cd = cache.Get(code_page);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  // Every code page here takes at most 3 UTF-8 bytes per input byte, and
  // U+FFFD for one bad byte takes 3 too.
  std::string out(bytes.size() * 3 + 16, '\0');
  char* in_ptr = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t done = 0;
  auto replacement = [&] {
    if (out.size() - done < 3) out.resize(out.size() * 2);
    out.replace(done, 3, "\xEF\xBF\xBD");
    done += 3;
  };
  while (in_left > 0) {
    char* out_ptr = out.data() + done;
    size_t out_left = out.size() - done;
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    done = out.size() - out_left;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ) {
      replacement();  // one byte the code page does not map; go on after it
      ++in_ptr;
      --in_left;
    } else {
      replacement();  // EINVAL: the input ends inside a sequence
      break;
    }
  }
  // Flush a stateful converter's pending output.
  char* out_ptr = out.data() + done;
  size_t out_left = out.size() - done;
  if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) != static_cast<size_t>(-1))
    done = out.size() - out_left;
  out.resize(done);
  return out;
}

}  // namespace platform
