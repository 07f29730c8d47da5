/*
 * Answers requests from one stream with tagged records on another, turning PDFs and pictures into
 * text page by page. Serve reads a request record and then a document record and hands both to
 * Server, which opens the document, announces its page count and writes text or failure records
 * for its pages. A PDF page gives its own text layer when UsableTextLayer accepts it; otherwise it
 * is rendered and put through OCR, up to the request's limit. The OCR module is loaded when first
 * needed and kept for later documents.
 */
#include "collector/engine/engine.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/convert/engine_protocol.hpp"
#include "collector/engine/ocr.hpp"
#include "collector/engine/ocr_module.hpp"

namespace collector::engine {
namespace {

constexpr size_t kMaxDocument = size_t{256} << 20;
// The starting resolution; OcrPage lowers it for pages that would give too many pixels.
constexpr int kRenderDpi = 300;

void quietPoppler(const std::string&, void*) {}

// OSTREL_ENGINE_FAULT="crash:N" or "hang:N" makes the engine fail on page
// N (zero-based) of every document, as a damaged file might: the tests of
// the collector's side use it.
void faultPoint(int64_t page) {
  static const char* fault = std::getenv("OSTREL_ENGINE_FAULT");
  if (fault == nullptr) return;
  std::string_view f(fault);
  size_t colon = f.find(':');
  // "crash:2" matches page index 2, the third page. A value without a colon does nothing.
  if (colon == std::string_view::npos || std::atoll(fault + colon + 1) != page) return;
  if (f.substr(0, colon) == "crash") std::abort();
  if (f.substr(0, colon) == "hang") std::this_thread::sleep_for(std::chrono::hours(1));
}

class Server {
 public:
  explicit Server(std::FILE* out) : out_(out) {}

  void Document(const Request& request, std::string& bytes) {
    if (request.Kind == "image") {
      Image(request, bytes);
    } else {
      Pdf(request, bytes);
    }
    // Written after refusals and early returns too, so the reader can wait for it before sending
    // the next document.
    WriteRecord(out_, 'E', "");
  }

 private:
  // The OCR module, loaded on first use.
  base::Status Load() {
    if (ocr_) return base::Ok();
    ASSIGN_OR_RETURN(ocr_, LoadOcrModule());
    return base::Ok();
  }

  // Loading happens once, but the languages belong to the request and may differ from one document
  // to the next.
  base::Status Prepare(const Request& request) {
    RETURN_IF_ERROR(Load());
    return ocr_->Prepare(request.Languages);
  }

  void Pdf(const Request& request, std::string& bytes) {
    // The second bound keeps the cast to int below from overflowing, whatever kMaxDocument is set
    // to.
    if (bytes.size() > kMaxDocument || bytes.size() > static_cast<size_t>(INT32_MAX)) {
      WriteRecord(out_, 'X', "PDF too large");
      return;
    }
    // poppler reads from this buffer without copying it, so `bytes` must stay unchanged until
    // `doc` is gone; Serve clears it after Document returns.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) {
      WriteRecord(out_, 'X', "poppler: not a readable PDF document");
      return;
    }
    if (doc->is_locked()) {
      WriteRecord(out_, 'X', "poppler: the document needs a password");
      return;
    }
    WriteRecord(out_, 'O', "");
    const int pages = doc->pages();
    WriteRecord(out_, 'C', std::to_string(pages));
    int64_t ocr_pages = 0, skipped = 0;
    std::string utf8;  // one page's text layer
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    // A negative start becomes 0, and one past the end becomes `pages`, so the loop does nothing.
    // Records carry on from the requested page.
    for (int i = static_cast<int>(std::clamp<int64_t>(request.From, 0, pages)); i < pages; ++i) {
      faultPoint(i);
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) {
        WriteRecord(out_, 'F', base::Sprintf("poppler: page %d cannot be loaded", i + 1));
        continue;
      }
      Utf8FromUtf16(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout), &utf8);
      // A view into `utf8`, good until the next page overwrites it.
      std::string_view layer(utf8);
      if (UsableTextLayer(layer)) {
        WriteRecord(out_, 'P', layer);
        continue;
      }
      // Past the limit, a page still gets a record with its poor layer, so the reader's page count
      // stays in step.
      if (ocr_pages >= request.MaxOcrPages) {
        ++skipped;
        WriteRecord(out_, 'P', layer);
        continue;
      }
      ++ocr_pages;
      WriteRecord(out_, 'G',
                  base::Sprintf("%d %d", i + 1, pages));  // before the models load: part of the page
      // Without a ready OCR module the document ends here, with no records for the remaining
      // pages; a page that merely fails lets the loop go on.
      if (auto ready = Prepare(request); !ready) {
        WriteRecord(out_, 'Z', ready.error().Message());
        return;
      }
      auto text = OcrPage(renderer, *page);
      if (!text) {
        WriteRecord(out_, 'F', text.error().Message());
      } else {
        // A page whose OCR finds nothing keeps what its layer had.
        WriteRecord(out_, 'P', TrimSpace(*text).empty() ? layer : std::string_view(*text));
      }
    }
    if (skipped > 0) {
      WriteRecord(out_, 'N',
                  base::Sprintf("（文字辨識只讀到前 %d 頁，另有 %d 頁未辨識）", ocr_pages, skipped));
    }
  }

  base::Result<std::string> OcrPage(const poppler::page_renderer& renderer, const poppler::page& page) {
    poppler::rectf box = page.page_rect();
    double w_in = std::abs(box.width()) / 72.0, h_in = std::abs(box.height()) / 72.0;
    double dpi = kRenderDpi;
    // Page sizes are in points, 72 to the inch: a page of 595 by 842 gives about 2479 by 3508
    // pixels at 300 dpi. Pixels grow with the square of the resolution, so a page four times over
    // the limit is rendered at half, 150 dpi.
    double pixels = w_in * h_in * dpi * dpi;
    if (pixels > static_cast<double>(kMaxOcrPixels))
      dpi *= std::sqrt(static_cast<double>(kMaxOcrPixels) / pixels);
    if (w_in <= 0 || h_in <= 0 || dpi < 10)
      return base::Fail(base::Error::New("poppler: the page has no size"));
    poppler::image image = renderer.render_page(&page, dpi, dpi);
    if (!image.is_valid()) return base::Fail(base::Error::New("poppler: the page cannot be rendered"));
    return ocr_->ReadGrey(image.const_data(), image.width(), image.height(), image.bytes_per_row(),
                          static_cast<int>(dpi),
                          [&image] { image = poppler::image(); });  // the rendering is no longer needed
  }

  void Image(const Request& request, std::string& bytes) {
    if (bytes.size() > kMaxDocument) {
      WriteRecord(out_, 'X', "the picture is too large");
      return;
    }
    // Unlike a PDF, a picture needs the module even to be opened. The languages are prepared once,
    // after it has proved readable, for all frames.
    if (auto loaded = Load(); !loaded) {
      WriteRecord(out_, 'Z', loaded.error().Message());
      return;
    }
    auto picture = ocr_->OpenPicture(bytes);
    if (!picture) {
      WriteRecord(out_, 'X', picture.error().Message());
      return;
    }
    if (auto ready = Prepare(request); !ready) {
      WriteRecord(out_, 'Z', ready.error().Message());
      return;
    }
    WriteRecord(out_, 'O', "");
    const int frames = (*picture)->Frames();
    WriteRecord(out_, 'C', std::to_string(frames));
    int64_t read = 0;
    for (int i = 0; i < frames; ++i) {
      faultPoint(i);
      // Frames are reached one after another through Next, so those before From are decoded as
      // well and then passed over.
      if (auto decoded = (*picture)->Next(); !decoded) {
        // With a single frame nothing else can be delivered, so the whole picture is refused
        // instead of one page.
        if (frames == 1) {
          WriteRecord(out_, 'X', decoded.error().Message());
          return;
        }
        WriteRecord(out_, 'F', decoded.error().Message());
        continue;
      }
      if (i < request.From) continue;
      // An empty page record keeps the place of a frame beyond the limit.
      if (read >= request.MaxOcrPages) {
        WriteRecord(out_, 'P', "");
        continue;
      }
      ++read;
      WriteRecord(out_, 'G', base::Sprintf("%d %d", i + 1, frames));
      auto text = (*picture)->Read();
      if (text) {
        WriteRecord(out_, 'P', *text);
      } else {
        WriteRecord(out_, 'F', text.error().Message());
      }
    }
    // With 10 frames, From 2 and a limit of 5, 5 is less than 8 and the note tells of 5 read and 3
    // not read.
    if (read < frames - std::max<int64_t>(request.From, 0)) {
      WriteRecord(
          out_, 'N',
          base::Sprintf("（文字辨識只讀到前 %d 頁，另有 %d 頁未辨識）", read, frames - request.From - read));
    }
  }

  static std::string_view TrimSpace(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r\n\f\v");
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
  }

  std::FILE* out_;
  // Null until the first Load, then kept for the life of the server.
  std::unique_ptr<OcrModule> ocr_;
};

}  // namespace

// poppler's own conversion goes through iconv, several times slower on a
// long document.
void Utf8FromUtf16(std::basic_string_view<unsigned short> text, std::string* out) {
  const size_t n = text.size();
  // Three bytes per unit is enough room: a single unit takes at most three, and a surrogate pair
  // takes four for its two. The lambda returns the length really used.
  out->resize_and_overwrite(n * 3, [&text, n](char* buf, size_t) {
    auto* w = reinterpret_cast<unsigned char*>(buf);
    for (size_t i = 0; i < n; ++i) {
      char32_t c = text[i];
      if (c < 0x80) {
        // NUL characters are dropped.
        if (c != 0) *w++ = static_cast<unsigned char>(c);
      } else if (c < 0x800) {
        *w++ = static_cast<unsigned char>(0xC0 | (c >> 6));
        *w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else if (c < 0xD800 || c > 0xDFFF) {
        *w++ = static_cast<unsigned char>(0xE0 | (c >> 12));
        *w++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else if (c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment consumes the second
        // unit; a surrogate without its partner falls to the last branch.
        c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);  // two units, four bytes
        *w++ = static_cast<unsigned char>(0xF0 | (c >> 18));
        *w++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        *w++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else {
        *w++ = 0xEF, *w++ = 0xBF, *w++ = 0xBD;  // U+FFFD
      }
    }
    return static_cast<size_t>(reinterpret_cast<char*>(w) - buf);
  });
}

// Lines without "=" and unknown keys are skipped, a repeated key takes its last value, and an
// absent one keeps the default of Request. A number that cannot be read becomes 0.
Request ParseRequest(std::string_view payload) {
  Request r;
  while (!payload.empty()) {
    size_t lf = payload.find('\n');
    std::string_view line = payload.substr(0, lf);
    payload = lf == std::string_view::npos ? std::string_view() : payload.substr(lf + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "kind") r.Kind = std::string(value);
    if (key == "lang") r.Languages = std::string(value);
    if (key == "from") r.From = std::atoll(std::string(value).c_str());
    if (key == "max_ocr") r.MaxOcrPages = std::atoll(std::string(value).c_str());
  }
  return r;
}

// The counterpart of ParseRequest. Nothing is escaped, so Kind and Languages must hold no newline.
std::string FormatRequest(const Request& r) {
  return base::Sprintf("kind=%s\nfrom=%d\nlang=%s\nmax_ocr=%d\n", r.Kind, r.From, r.Languages, r.MaxOcrPages);
}

// Decides whether a page can do without OCR, by counting the visible characters and, among them,
// those that stand for no real text. Blanks count for neither.
bool UsableTextLayer(std::string_view utf8) {
  int64_t shown = 0, unmapped = 0;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      ++i;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') continue;
      ++shown;
      if (c < 0x20 || c == 0x7F) ++unmapped;
      continue;
    }
    char32_t r;
    size_t len;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data()) + i;
    // Lead bytes E0 and ED are left to DecodeRune, since they can begin overlong forms or
    // surrogates.
    if (utf8.size() - i >= 3 && c >= 0xE1 && c != 0xED && c <= 0xEF && (p[1] & 0xC0) == 0x80 &&
        (p[2] & 0xC0) == 0x80) {
      // Three bytes never overlong nor a surrogate (most of a CJK page), in line.
      r = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      len = 3;
    } else {
      len = base::DecodeRune(utf8, i, &r);
    }
    // A byte that does not decode counts as one bad character; stepping over it keeps the loop
    // moving.
    if (len == 0) {
      ++shown;
      ++unmapped;
      ++i;
      continue;
    }
    i += len;
    if (r == 0xA0 || r == 0x3000 || (r >= 0x2000 && r <= 0x200B)) continue;
    ++shown;
    // Control characters, the replacement character and private-use code points, which a font
    // without a proper Unicode mapping tends to yield.
    if (r <= 0x9F || r == 0xFFFD || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) ++unmapped;
  }
  // Short layers fail outright. Of 20 visible characters 2 may be bad, but 3 send the page to OCR.
  return shown >= 10 && unmapped * 10 <= shown;
}

int Serve(std::FILE* in, std::FILE* out) {
  poppler::set_debug_error_function(quietPoppler, nullptr);
  WriteRecord(out, 'R', "");
  Server server(out);
  char tag = 0;
  std::string head, bytes;
  for (;;) {
    // Reset so that the test below can tell an input closed between requests, which returns 0,
    // from one cut off inside a record, which returns 2.
    tag = 0;
    head.clear();
    if (!ReadRecord(in, &tag, &head, 4096)) return std::feof(in) && head.empty() && tag == 0 ? 0 : 2;
    if (tag != 'Q') return 2;
    Request request = ParseRequest(head);
    if (!ReadRecord(in, &tag, &bytes, kMaxDocument + 1) || tag != 'B') return 2;
    server.Document(request, bytes);
    bytes.clear();
    // clear() alone would keep the buffer of a large document allocated while waiting for the
    // next.
    bytes.shrink_to_fit();
  }
}

}  // namespace collector::engine
