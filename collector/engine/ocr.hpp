// Reading a picture of text: Tesseract (LSTM models) behind one object that
// keeps its models loaded from page to page and document to document.
#pragma once

#include <memory>
#include <string>

#include "collector/base/error.hpp"

struct Pix;
namespace tesseract {
class TessBaseAPI;
}

namespace collector::engine {

// Pixels the OCR reads at most per page; a larger page is scaled down.
inline constexpr int64_t kMaxOcrPixels = 36'000'000;

class Ocr {
 public:
  Ocr();
  ~Ocr();
  // Loads the models of `languages` unless they are loaded already. Fails
  // naming a language whose model is not installed.
  base::Status Prepare(const std::string& languages);
  // The text of one image (any depth). `dpi`: its resolution, 0 when
  // unknown. Turned pages are set upright and small images enlarged first.
  base::Result<std::string> Read(Pix* image, int dpi);

 private:
  struct Reading {
    std::string Text;
    int Confidence = 0;
  };
  base::Result<Reading> Recognize(Pix* grey, int dpi);
  // The text of the page just recognised by `api_`, line by line, with the
  // stretches of CJK lines where a Latin-script model took over CJK text
  // read again by the CJK models alone.
  std::string TextWithCjkLinesChecked(Pix* grey, int dpi);
  // Reads a piece of one line (its box on `grey`) with the CJK models
  // alone ("" when they cannot be loaded or read nothing).
  std::string ReadCjk(Pix* grey, int dpi, int left, int top, int right, int bottom);
  // Turns the page upright; false when it was upright or no one can tell.
  bool Upright(Pix** grey);
  std::unique_ptr<tesseract::TessBaseAPI> api_, osd_;
  std::string loaded_, datapath_;
  bool osd_tried_ = false;
  // The CJK languages of a set that mixes them with Latin-script ones (""
  // otherwise), and their own reader, loaded the first time a line needs
  // it and kept with the other models.
  std::string cjk_languages_;
  std::unique_ptr<tesseract::TessBaseAPI> cjk_;
  bool cjk_tried_ = false;
};

}  // namespace collector::engine
