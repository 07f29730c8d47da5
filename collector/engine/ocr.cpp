#include "collector/engine/ocr.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/convert/engine_protocol.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/limits.hpp"
#include "collector/platform/path.hpp"
#include "collector/platform/process.hpp"

namespace collector::engine {
namespace {

struct PixFree {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// A first reading this sure of itself (Tesseract's mean word confidence,
// 0-100) is taken; a less sure one gets a second look.
constexpr int kSureConfidence = 70;

// Pictures whose longer side is below this are enlarged twice before OCR
// (phone photos and screenshots of small print read far better so).
constexpr int kEnlargeBelow = 1600;

std::vector<std::string> split(const std::string& languages) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= languages.size()) {
    size_t plus = languages.find('+', start);
    if (plus == std::string::npos) plus = languages.size();
    if (plus > start) out.push_back(languages.substr(start, plus - start));
    start = plus + 1;
  }
  return out;
}

bool hasModel(const std::filesystem::path& dir, const std::string& language) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / platform::PathFromUtf8(language + ".traineddata"), ec);
}

// Folders that may hold the models, in the order they are tried: the one
// TESSDATA_PREFIX names, "tessdata" beside the engine, the systems' own.
std::vector<std::filesystem::path> modelFolders() {
  std::vector<std::filesystem::path> dirs;
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') {
    dirs.push_back(platform::PathFromUtf8(prefix));
    dirs.push_back(platform::PathFromUtf8(prefix) / "tessdata");
  }
  if (auto self = platform::SelfExecutablePath()) {
    dirs.push_back(platform::PathFromUtf8(*self).parent_path() / "tessdata");
  }
  for (const char* d : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                        "/usr/share/tessdata", "/usr/local/share/tessdata", "/opt/homebrew/share/tessdata"}) {
    dirs.push_back(platform::PathFromUtf8(d));
  }
  return dirs;
}

}  // namespace

Ocr::Ocr() = default;
Ocr::~Ocr() {
  if (api_) api_->End();
  if (osd_) osd_->End();
}

base::Status Ocr::Prepare(const std::string& languages) {
  if (api_ && loaded_ == languages) return base::Ok();
  if (!ValidLanguages(languages)) return base::Fail(base::Errorf("OCR 語言設定不正確：%q", languages));
  std::vector<std::string> wanted = split(languages);
  std::vector<std::filesystem::path> dirs = modelFolders();
  const std::filesystem::path* chosen = nullptr;
  for (const auto& dir : dirs) {
    bool all = true;
    for (const auto& l : wanted) all = all && hasModel(dir, l);
    if (all) {
      chosen = &dir;
      break;
    }
  }
  if (chosen == nullptr) {
    // Name the first language no folder holds; else the set is split
    // across folders, which Tesseract cannot load.
    for (const auto& l : wanted) {
      bool anywhere = false;
      for (const auto& dir : dirs) anywhere = anywhere || hasModel(dir, l);
      if (!anywhere) return base::Fail(base::Errorf("OCR 語言未安裝：%s（找不到 %s.traineddata）", l, l));
    }
    return base::Fail(base::Errorf("OCR 語言 %s 的模型不在同一個資料夾", languages));
  }
  if (api_) api_->End();
  api_ = std::make_unique<tesseract::TessBaseAPI>();
  loaded_.clear();
  datapath_ = platform::Utf8FromPath(*chosen);
  if (api_->Init(datapath_.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    api_.reset();
    return base::Fail(base::Errorf("OCR 模型載入失敗：%s（%s）", languages, datapath_));
  }
  api_->SetVariable("debug_file", platform::NullDevice());
  api_->SetPageSegMode(tesseract::PSM_AUTO);
  loaded_ = languages;
  osd_tried_ = false;
  osd_.reset();
  return base::Ok();
}

// Turns a page that lies on its side or upside down upright, when the
// orientation model is installed and sure of it.
bool Ocr::Upright(Pix** grey) {
  if (!osd_tried_) {
    osd_tried_ = true;
    if (hasModel(platform::PathFromUtf8(datapath_), "osd")) {
      osd_ = std::make_unique<tesseract::TessBaseAPI>();
      if (osd_->Init(datapath_.c_str(), "osd", tesseract::OEM_TESSERACT_ONLY) != 0) {
        osd_.reset();
      } else {
        osd_->SetVariable("debug_file", platform::NullDevice());
        osd_->SetPageSegMode(tesseract::PSM_OSD_ONLY);
      }
    }
  }
  if (!osd_) return false;
  // Orientation shows as well at half the size of a page, for a quarter of
  // the work.
  Pix* half = pixGetWidth(*grey) * static_cast<int64_t>(pixGetHeight(*grey)) > 4'000'000
                  ? pixScaleAreaMap2(*grey)
                  : nullptr;
  osd_->SetImage(half != nullptr ? half : *grey);
  pixDestroy(&half);
  int degrees = 0;
  float confidence = 0, script_confidence = 0;
  const char* script = nullptr;
  bool found = osd_->DetectOrientationScript(&degrees, &confidence, &script, &script_confidence);
  osd_->Clear();
  if (!found || degrees % 360 == 0 || confidence < 2.0F) return false;
  // `degrees` is how far the page was turned clockwise: turn it back.
  int quads = ((360 - degrees % 360) % 360) / 90;
  if (Pix* turned = pixRotateOrth(*grey, quads)) {
    pixDestroy(grey);
    *grey = turned;
    return true;
  }
  return false;
}

base::Result<Ocr::Reading> Ocr::Recognize(Pix* grey, int dpi) {
  api_->SetImage(grey);
  if (dpi > 0) api_->SetSourceResolution(dpi);
  std::unique_ptr<char[]> text(api_->GetUTF8Text());
  int confidence = api_->MeanTextConf();
  api_->Clear();
  if (!text) return base::Fail(base::Error::New("tesseract: the page could not be read"));
  return Reading{std::string(text.get()), confidence};
}

base::Result<std::string> Ocr::Read(Pix* image, int dpi) {
  if (!api_) return base::Fail(base::Error::New("OCR not prepared"));
  PixPtr grey(pixGetDepth(image) == 8 && pixGetColormap(image) == nullptr ? pixClone(image)
                                                                          : pixConvertTo8(image, 0));
  if (!grey) return base::Fail(base::Error::New("leptonica: cannot convert the picture to grey"));
  const int64_t w = pixGetWidth(grey.get()), h = pixGetHeight(grey.get());
  if (static_cast<double>(w) * h > static_cast<double>(kMaxOcrPixels)) {
    float scale =
        static_cast<float>(std::sqrt(static_cast<double>(kMaxOcrPixels) / (static_cast<double>(w) * h)));
    grey.reset(pixScale(grey.get(), scale, scale));
    if (!grey) return base::Fail(base::Error::New("leptonica: cannot scale the picture"));
    if (dpi > 0) dpi = static_cast<int>(static_cast<float>(dpi) * scale);
  }
  ASSIGN_OR_RETURN(Reading first, Recognize(grey.get(), dpi));
  if (first.Confidence >= kSureConfidence) return std::move(first.Text);

  // Not sure of it: a second look at the page straightened and, when
  // small, enlarged; then a third with the page turned upright when the
  // orientation model finds it turned. The surest reading wins.
  Reading best = std::move(first);
  PixPtr second(pixCopy(nullptr, grey.get()));
  if (!second) return std::move(best.Text);
  int second_dpi = dpi;
  if (std::max(w, h) < kEnlargeBelow) {
    second.reset(pixScale(second.get(), 2.0F, 2.0F));
    if (!second) return std::move(best.Text);
    if (second_dpi > 0) second_dpi *= 2;
  }
  float angle = 0, conf = 0;
  if (Pix* straight = pixDeskewGeneral(second.get(), 0, 15.0F, 0.5F, 0, 0, &angle, &conf))
    second.reset(straight);
  ASSIGN_OR_RETURN(Reading look, Recognize(second.get(), second_dpi));
  if (look.Confidence > best.Confidence) best = std::move(look);
  if (best.Confidence >= kSureConfidence) return std::move(best.Text);
  Pix* turned = second.release();
  if (Upright(&turned)) {
    second.reset(turned);
    ASSIGN_OR_RETURN(look, Recognize(second.get(), second_dpi));
    if (look.Confidence > best.Confidence) best = std::move(look);
  } else {
    second.reset(turned);
  }
  return std::move(best.Text);
}

}  // namespace collector::engine
