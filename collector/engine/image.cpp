/*
 * Turns a picture held in memory into Leptonica images, one frame per call. Open reads only
 * headers: it picks the decoder, lists the frames and refuses oversized ones, then Next decodes
 * them in order. HEIF is the exception, since its size is known only once libheif has parsed it,
 * so decodeHeif makes that check itself just before decoding. TiffBytes serves both the TIFF
 * directory walk and the EXIF lookup that tells orient how to turn a JPEG. The Picture keeps a
 * view of the caller's bytes, which must outlive it.
 */
#include "collector/engine/image.hpp"

#include <leptonica/allheaders.h>
#include <libheif/heif.h>

#include <cstring>

#include "collector/base/strfmt.hpp"

namespace collector::engine {
namespace {

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reads integers of a TIFF structure (EXIF is one) with bounds checks.
struct TiffBytes {
  std::string_view Data;
  bool Little = true;
  // Sticky: one read out of bounds clears it for good, so callers may do several reads and test it
  // once afterwards.
  bool Ok = true;
  uint32_t At(size_t offset, int size) {
    // Subtracting after the first test avoids offset + size, which could wrap round for a huge
    // offset.
    if (offset > Data.size() || Data.size() - offset < static_cast<size_t>(size)) {
      Ok = false;
      return 0;
    }
    const unsigned char* p = u8(Data) + offset;
    uint32_t v = 0;
    // Assembles from the lowest byte up: the bytes 01 02 give 513 when little-endian and 258 when
    // big-endian.
    for (int i = 0; i < size; ++i) v |= static_cast<uint32_t>(p[Little ? i : size - 1 - i]) << (8 * i);
    return v;
  }
  // A SHORT or LONG entry value at the entry's offset.
  uint32_t Value(size_t entry) {
    uint32_t type = At(entry + 2, 2);
    // A SHORT sits in the first two bytes of the four-byte value field, so reading all four in a
    // big-endian file would turn 6 into 393216.
    return type == 3 ? At(entry + 8, 2) : At(entry + 8, 4);
  }
  static bool Header(std::string_view data, TiffBytes* t) {
    if (data.size() < 8) return false;
    if (data.substr(0, 2) == "II") {
      t->Little = true;
    } else if (data.substr(0, 2) == "MM") {
      t->Little = false;
    } else {
      return false;
    }
    t->Data = data;
    return t->At(2, 2) == 42;
  }
};

// The declared size of every frame of a TIFF, walking its directories.
base::Result<std::vector<std::pair<int64_t, int64_t>>> tiffFrames(std::string_view data) {
  TiffBytes t;
  if (!TiffBytes::Header(data, &t)) return base::Fail(base::Error::New("not a TIFF the reader knows"));
  std::vector<std::pair<int64_t, int64_t>> frames;
  uint32_t ifd = t.At(4, 4);
  // The cap on frames also ends a chain of directories that loops through more than one of them; a
  // directory naming itself as the next is caught below.
  while (ifd != 0 && t.Ok && frames.size() < 10000) {
    uint32_t n = t.At(ifd, 2);
    // A directory lacking either tag keeps a zero here, which checkSize later refuses.
    int64_t w = 0, h = 0;
    for (uint32_t k = 0; k < n && t.Ok; ++k) {
      size_t entry = ifd + 2 + 12 * static_cast<size_t>(k);
      uint32_t tag = t.At(entry, 2);
      if (tag == 256) w = t.Value(entry);
      if (tag == 257) h = t.Value(entry);
    }
    // A directory cut short is dropped, but the frames before it stay: if the third of three is
    // truncated, two are returned.
    if (!t.Ok) break;
    frames.emplace_back(w, h);
    // The next offset follows the two-byte count and n entries of 12 bytes: a directory at 8 with
    // 10 entries has it at 130.
    uint32_t next = t.At(ifd + 2 + 12 * static_cast<size_t>(n), 4);
    if (next == ifd) break;
    ifd = next;
  }
  if (frames.empty()) return base::Fail(base::Error::New("the TIFF holds no readable frame"));
  return frames;
}

base::Status checkSize(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return base::Fail(base::Error::New("the picture declares no size"));
  if (w * h > kMaxImagePixels) {
    return base::Fail(
        base::Errorf("圖片過大（%d×%d 像素，上限 %d 百萬像素）", w, h, kMaxImagePixels / 1'000'000));
  }
  return base::Ok();
}

// Takes ownership of pix and returns the image to use in its place. If a turn fails for want of
// memory, the picture comes back unturned rather than lost.
Pix* orient(Pix* pix, int orientation) {
  Pix* out = nullptr;
  switch (orientation) {
    case 2:
      out = pixFlipLR(nullptr, pix);
      break;
    case 3:
      out = pixRotate180(nullptr, pix);
      break;
    case 4:
      out = pixFlipTB(nullptr, pix);
      break;
    case 5:
    case 7: {
      Pix* flipped = pixFlipLR(nullptr, pix);
      // Quarter turns are clockwise, so a mirror followed by three of them swaps rows and columns
      // (5), and by one of them does so across the other diagonal (7).
      if (flipped != nullptr) out = pixRotateOrth(flipped, orientation == 5 ? 3 : 1);
      pixDestroy(&flipped);
      break;
    }
    case 6:
      out = pixRotateOrth(pix, 1);
      break;
    case 8:
      out = pixRotateOrth(pix, 3);
      break;
    default:
      return pix;
  }
  if (out == nullptr) return pix;
  pixDestroy(&pix);
  return out;
}

// Releases whatever was obtained on every return path of decodeHeif, the image and handle before
// their context.
struct HeifContext {
  heif_context* Ctx = heif_context_alloc();
  heif_image_handle* Handle = nullptr;
  heif_image* Image = nullptr;
  ~HeifContext() {
    if (Image != nullptr) heif_image_release(Image);
    if (Handle != nullptr) heif_image_handle_release(Handle);
    heif_context_free(Ctx);
  }
};

base::Result<Pix*> decodeHeif(std::string_view bytes) {
  // Decoder plug-ins are looked for once, the first time a HEIF is read.
  static const bool initialised = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)initialised;
  HeifContext h;
  if (h.Ctx == nullptr) return base::Fail(base::Error::New("libheif: out of memory"));
  heif_context_set_maximum_image_size_limit(h.Ctx, 1 << 15);
  // The context refers to the caller's bytes, which is sound because it is freed before decodeHeif
  // returns.
  heif_error err = heif_context_read_from_memory_without_copy(h.Ctx, bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return base::Fail(base::Errorf("libheif: %s", err.message));
  err = heif_context_get_primary_image_handle(h.Ctx, &h.Handle);
  if (err.code != heif_error_Ok) return base::Fail(base::Errorf("libheif: %s", err.message));
  // Must precede heif_decode_image, which allocates the full picture.
  RETURN_IF_ERROR(checkSize(heif_image_handle_get_width(h.Handle), heif_image_handle_get_height(h.Handle)));
  err = heif_decode_image(h.Handle, &h.Image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok) return base::Fail(base::Errorf("libheif: %s", err.message));
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(h.Image, heif_channel_interleaved, &stride);
  int w = heif_image_get_width(h.Image, heif_channel_interleaved);
  int ht = heif_image_get_height(h.Image, heif_channel_interleaved);
  if (plane == nullptr || w <= 0 || ht <= 0)
    return base::Fail(base::Error::New("libheif: no picture decoded"));
  Pix* grey = pixCreate(w, ht, 8);
  if (grey == nullptr) return base::Fail(base::Error::New("leptonica: out of memory"));
  l_uint32* data = pixGetData(grey);
  int wpl = pixGetWpl(grey);
  for (int y = 0; y < ht; ++y) {
    // The stride counts bytes and may include padding, while wpl counts 32-bit words, so each row
    // is located with its own unit.
    const uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
    l_uint32* line = data + static_cast<ptrdiff_t>(y) * wpl;
    for (int x = 0; x < w; ++x) {
      // The weights add up to 1000, so white stays 255 and the result fits a byte; pure red gives
      // 76.
      unsigned v = (299U * row[3 * x] + 587U * row[3 * x + 1] + 114U * row[3 * x + 2]) / 1000U;
      // Leptonica orders pixels within 32-bit words, so the macro is needed to place the byte
      // properly on little-endian machines.
      SET_DATA_BYTE(line, x, v);
    }
  }
  return grey;
}

}  // namespace

// Walks the segments from just after the two-byte start marker. The first EXIF block decides, and
// anything malformed or out of range counts as 1, upright.
int JpegExifOrientation(std::string_view bytes) {
  const unsigned char* b = u8(bytes);
  size_t i = 2;
  while (i + 4 <= bytes.size() && b[i] == 0xFF) {
    unsigned marker = b[i + 1];
    // These markers carry no length field, so only their two bytes are skipped.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;
    // The length includes its own two bytes, hence the minimum of 2 and the step of 2 + len to the
    // next marker.
    size_t len = (static_cast<size_t>(b[i + 2]) << 8) | b[i + 3];
    if (len < 2 || i + 2 + len > bytes.size()) break;
    if (marker == 0xE1 && len >= 16 && std::memcmp(b + i + 4, "Exif\0\0", 6) == 0) {
      TiffBytes t;
      // The view starts at the TIFF header because the offsets inside count from there. Of len, 2
      // bytes are the length and 6 the Exif tag; the minimum of 16 leaves the 8 the header needs.
      if (!TiffBytes::Header(bytes.substr(i + 10, len - 8), &t)) return 1;
      uint32_t ifd = t.At(4, 4);
      uint32_t n = t.At(ifd, 2);
      for (uint32_t k = 0; k < n && k < 1000 && t.Ok; ++k) {
        size_t entry = ifd + 2 + 12 * static_cast<size_t>(k);
        if (t.At(entry, 2) == 0x0112) {
          uint32_t v = t.Value(entry);
          return t.Ok && v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
        }
      }
      return 1;
    }
    i += 2 + len;
  }
  return 1;
}

base::Result<Picture> Picture::Open(std::string_view bytes) {
  Picture p;
  p.bytes_ = bytes;
  if (bytes.size() >= 12) {
    heif_filetype_result type = heif_check_filetype(u8(bytes), 12);
    if (type == heif_filetype_yes_supported || type == heif_filetype_maybe) {
      p.kind_ = Kind::Heif;
      p.frames_.emplace_back(0, 0);  // checked when decoded
      return p;
    }
  }
  l_int32 format = IFF_UNKNOWN;
  // The size test comes first because findFileFormatBuffer takes no length and looks at the first
  // 12 bytes.
  if (bytes.size() < 12 || findFileFormatBuffer(u8(bytes), &format) != 0 || format == IFF_UNKNOWN) {
    return base::Fail(base::Error::New("不是認得的圖片格式"));
  }
  if (format == IFF_TIFF || (format >= IFF_TIFF_PACKBITS && format <= IFF_TIFF_JPEG)) {
    p.kind_ = Kind::Tiff;
    ASSIGN_OR_RETURN(p.frames_, tiffFrames(bytes));
    // One frame over the limit refuses the whole file.
    for (auto [w, h] : p.frames_) RETURN_IF_ERROR(checkSize(w, h));
    return p;
  }
  l_int32 w = 0, h = 0, bps = 0, spp = 0, cmap = 0, hformat = 0;
  if (pixReadHeaderMem(u8(bytes), bytes.size(), &hformat, &w, &h, &bps, &spp, &cmap) != 0) {
    return base::Fail(base::Error::New("leptonica: the picture's header cannot be read"));
  }
  if (format == IFF_JFIF_JPEG) {
    p.kind_ = Kind::Jpeg;
    // Picks the smallest reduction that fits: 20000×12000 is 240 million pixels, 60 million at a
    // half and 15 million at a quarter, so 4 is chosen. One still too large at an eighth fails the
    // check below.
    while (p.jpeg_reduction_ < 8 &&
           static_cast<int64_t>(w) * h / (p.jpeg_reduction_ * p.jpeg_reduction_) > kMaxImagePixels) {
      p.jpeg_reduction_ *= 2;
    }
    RETURN_IF_ERROR(checkSize(w / p.jpeg_reduction_, h / p.jpeg_reduction_));
  } else {
    RETURN_IF_ERROR(checkSize(w, h));
  }
  p.frames_.emplace_back(w, h);
  return p;
}

base::Result<Pix*> Picture::Next() {
  if (next_ >= Frames()) return base::Fail(base::Error::New("no more frames"));
  // Advances before decoding, so a failed frame counts as used and the error message numbers
  // frames from 1.
  ++next_;
  const l_uint8* data = u8(bytes_);
  Pix* pix = nullptr;
  switch (kind_) {
    case Kind::Heif:
      return decodeHeif(bytes_);
    case Kind::Tiff:
      // The offset is carried between calls: Leptonica starts at the directory it names and moves
      // it on to the next.
      pix = pixReadMemFromMultipageTiff(data, bytes_.size(), &tiff_offset_);
      break;
    case Kind::Jpeg:
      pix = pixReadMemJpeg(data, bytes_.size(), 0, jpeg_reduction_, nullptr, 0);
      if (pix != nullptr) pix = orient(pix, JpegExifOrientation(bytes_));
      break;
    case Kind::Leptonica:
      pix = pixReadMem(data, bytes_.size());
      break;
  }
  if (pix == nullptr) return base::Fail(base::Errorf("leptonica: frame %d cannot be decoded", next_));
  return pix;
}

}  // namespace collector::engine
