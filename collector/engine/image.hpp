// Decoding pictures into Leptonica images: PNG, JPEG, TIFF (every frame),
// BMP, GIF, WebP through Leptonica, HEIC/HEIF through libheif. The size a
// picture declares is checked before it is decoded, so a small file that
// claims billions of pixels fails instead of taking the memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/base/error.hpp"

struct Pix;

namespace collector::engine {

// Pixels a picture may declare per frame (a large JPEG is decoded at a
// half, quarter or eighth of its size to fit).
inline constexpr int64_t kMaxImagePixels = 50'000'000;

class Picture {
 public:
  // Looks at the picture's headers; fails on an unknown format or a frame
  // too large.
  static base::Result<Picture> Open(std::string_view bytes);
  int Frames() const { return static_cast<int>(frames_.size()); }
  // Decodes the next frame (frames come in order); the caller owns it.
  base::Result<Pix*> Next();

 private:
  enum class Kind { Leptonica, Jpeg, Tiff, Heif };
  Kind kind_ = Kind::Leptonica;
  std::string_view bytes_;
  std::vector<std::pair<int64_t, int64_t>> frames_;  // declared width, height
  int next_ = 0;
  size_t tiff_offset_ = 0;
  int jpeg_reduction_ = 1;
};

// The orientation an EXIF block of a JPEG gives (1-8; 1 when none).
int JpegExifOrientation(std::string_view bytes);

}  // namespace collector::engine
