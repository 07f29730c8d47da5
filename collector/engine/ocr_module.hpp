// The OCR module (ostrel-ocr): Tesseract, Leptonica and libheif, a shared
// module beside the engine program. The engine loads it on the first page
// or picture it reads by OCR, so that a PDF whose pages all have a text
// layer starts and ends without these libraries (their start-up alone
// costs more than reading a short PDF). Once loaded it stays loaded, with
// its models, for the rest of the engine's life.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector::engine {

// The frames of one picture, decoded one at a time in order.
class PictureFrames {
 public:
  virtual ~PictureFrames() = default;
  virtual int Frames() const = 0;
  // Decodes the next frame and keeps it for Read.
  virtual base::Status Next() = 0;
  // The text of the frame Next decoded last.
  virtual base::Result<std::string> Read() = 0;
};

class OcrModule {
 public:
  virtual ~OcrModule() = default;
  // Loads the models of `languages` unless they are loaded already. Fails
  // naming a language whose model is not installed.
  virtual base::Status Prepare(const std::string& languages) = 0;
  // The text of a page rendered in grey, one byte a pixel, at `dpi`.
  // `release` is called once the rows have been copied, before the page is
  // read, so that the caller may free them.
  virtual base::Result<std::string> ReadGrey(const char* rows, int width, int height, int bytes_per_row,
                                             int dpi, const std::function<void()>& release) = 0;
  // Looks at a picture's headers (see Picture::Open); the bytes must
  // outlive the frames.
  virtual base::Result<std::unique_ptr<PictureFrames>> OpenPicture(std::string_view bytes) = 0;
};

// The module's one exported function: a new OcrModule, owned by the caller.
inline constexpr const char* kOcrModuleFunction = "ostrel_ocr_module";
using OcrModuleFunction = OcrModule* (*)();

// Loads the module from beside the running program (or, where it is
// installed system-wide, from lib/ostrel-rag beside its bin folder) and
// makes its OcrModule. Fails with the cause when it cannot be loaded.
base::Result<std::unique_ptr<OcrModule>> LoadOcrModule();

}  // namespace collector::engine
