// The OCR module's side: the engine's OcrModule over Ocr and Picture.
#include "collector/engine/ocr_module.hpp"

#include <leptonica/allheaders.h>

#include <cstring>

#include "collector/engine/image.hpp"
#include "collector/engine/ocr.hpp"
#include "collector/platform/module.hpp"

namespace collector::engine {
namespace {

struct PixFree {
  // pixDestroy wants the address of the pointer and sets it to null; here that is the local copy
  // `p`, since unique_ptr gives up its own pointer itself.
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// A grey rendering as a Leptonica image (rows copied, bytes put in
// Leptonica's word order).
Pix* pixFromGrey(const char* src, int w, int h, int bytes_per_row) {
  Pix* pix = pixCreateNoInit(w, h, 8);
  if (pix == nullptr) return nullptr;
  l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (int y = 0; y < h; ++y) {
    auto* line = data + static_cast<ptrdiff_t>(y) * wpl;
    std::memcpy(line, src + static_cast<ptrdiff_t>(y) * bytes_per_row, static_cast<size_t>(w));
    // Rows are padded to whole 32-bit words and pixCreateNoInit leaves the memory unset, so the
    // tail of each row is made white. A width of 10 takes 3 words, or 12 bytes, and 2 are filled.
    std::memset(reinterpret_cast<char*>(line) + w, 0xFF,
                static_cast<size_t>(wpl) * 4 - static_cast<size_t>(w));
  }
  // Leptonica keeps the leftmost pixel in a word's high byte, so on a little-endian machine the
  // copied bytes must be reversed within each word.
  pixEndianByteSwap(pix);
  return pix;
}

class FrameReader final : public PictureFrames {
 public:
  FrameReader(Picture picture, Ocr& ocr) : picture_(std::move(picture)), ocr_(ocr) {}
  int Frames() const override { return picture_.Frames(); }
  base::Status Next() override {
    // Dropped before decoding, so that after a failed Next, Read reports an error and does not
    // return the previous frame's text again.
    frame_.reset();
    ASSIGN_OR_RETURN(Pix * pix, picture_.Next());
    frame_.reset(pix);
    return base::Ok();
  }
  base::Result<std::string> Read() override {
    if (!frame_) return base::Fail(base::Error::New("no frame decoded"));
    return ocr_.Read(frame_.get(), pixGetXRes(frame_.get()));
  }

 private:
  Picture picture_;
  // Borrowed from the Module that opened the picture, which must outlive this reader.
  Ocr& ocr_;
  PixPtr frame_;
};

class Module final : public OcrModule {
 public:
  base::Status Prepare(const std::string& languages) override { return ocr_.Prepare(languages); }

  base::Result<std::string> ReadGrey(const char* rows, int width, int height, int bytes_per_row, int dpi,
                                     const std::function<void()>& release) override {
    PixPtr pix(pixFromGrey(rows, width, height, bytes_per_row));
    // Called before the null check, so the caller's rows are released even when the copy could not
    // be made.
    release();
    if (!pix) return base::Fail(base::Error::New("leptonica: out of memory"));
    return ocr_.Read(pix.get(), dpi);
  }

  base::Result<std::unique_ptr<PictureFrames>> OpenPicture(std::string_view bytes) override {
    ASSIGN_OR_RETURN(Picture picture, Picture::Open(bytes));
    return std::make_unique<FrameReader>(std::move(picture), ocr_);
  }

 private:
  Ocr ocr_;
};

}  // namespace
}  // namespace collector::engine

OSTREL_MODULE_EXPORT collector::engine::OcrModule* ostrel_ocr_module() {
  setMsgSeverity(L_SEVERITY_NONE);  // Leptonica's complaints are not the user's
  return new collector::engine::Module();
}
