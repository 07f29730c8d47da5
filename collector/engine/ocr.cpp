#include "collector/engine/ocr.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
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

// Models of the Chinese, Japanese and Korean scripts.
bool cjkLanguage(std::string_view l) {
  return l == "chi_tra" || l == "chi_sim" || l == "jpn" || l == "kor";
}

// The CJK languages of a set that also holds Latin-script ones, joined by
// '+'; "" when the set is all of one kind or holds a vertical model (whose
// lines run down the page).
std::string cjkPartOfMixedSet(const std::string& languages) {
  std::string cjk;
  bool latin = false;
  for (const auto& l : split(languages)) {
    if (l.size() > 5 && l.compare(l.size() - 5, 5, "_vert") == 0) return "";
    if (cjkLanguage(l)) {
      cjk += (cjk.empty() ? "" : "+") + l;
    } else if (l != "osd" && l != "equ") {
      latin = true;
    }
  }
  return latin ? cjk : "";
}

bool cjkRune(char32_t r) {
  return (r >= 0x3040 && r <= 0x30FF) ||  // kana
         (r >= 0x3400 && r <= 0x4DBF) ||  // Han, extension A
         (r >= 0x4E00 && r <= 0x9FFF) ||  // Han
         (r >= 0xAC00 && r <= 0xD7AF) ||  // Hangul
         (r >= 0xF900 && r <= 0xFAFF) ||  // Han, compatibility
         (r >= 0x20000 && r <= 0x3FFFF);  // Han, supplementary planes
}

// Letters of a reading by script: CJK ones, and the others (Latin, Greek
// and Cyrillic letters, digits).
struct ScriptCount {
  int Cjk = 0, Latin = 0;
};
ScriptCount countScripts(std::string_view text) {
  ScriptCount n;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t len = base::DecodeRune(text, i, &r);
    i += len == 0 ? 1 : len;
    if (len == 0) continue;
    if (cjkRune(r)) {
      ++n.Cjk;
    } else if ((r < 0x80 && std::isalnum(static_cast<int>(r)) != 0) || (r >= 0xC0 && r < 0x250) ||
               (r >= 0x370 && r < 0x530)) {
      ++n.Latin;
    }
  }
  return n;
}

// A reading by the CJK models that shows CJK text: some CJK letters and no
// fewer of them than of Latin ones (those models read Latin words as Latin).
bool cjkReading(std::string_view text) {
  ScriptCount n = countScripts(text);
  return n.Cjk > 0 && n.Cjk >= n.Latin;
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
  if (cjk_) cjk_->End();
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
  cjk_languages_ = cjkPartOfMixedSet(languages);
  cjk_tried_ = false;
  cjk_.reset();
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
  if (api_->Recognize(nullptr) != 0) {
    api_->Clear();
    return base::Fail(base::Error::New("tesseract: the page could not be read"));
  }
  std::string text;
  if (cjk_languages_.empty()) {
    std::unique_ptr<char[]> all(api_->GetUTF8Text());
    if (!all) {
      api_->Clear();
      return base::Fail(base::Error::New("tesseract: the page could not be read"));
    }
    text = all.get();
  } else {
    text = TextWithCjkLinesChecked(grey, dpi);
  }
  int confidence = api_->MeanTextConf();
  api_->Clear();
  return Reading{std::move(text), confidence};
}

namespace {

// One line of a recognised page: its text as Tesseract gives it, its box,
// and the stretches of it that a Latin-script model read.
struct LineRead {
  std::string Text;
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool ParagraphEnd = false;
  bool HasCjkWord = false;  // a word read by a CJK model, with CJK letters
  bool Placed = true;       // every word was found in Text
  size_t Searched = 0;      // where the next word is looked for in Text
  struct Run {
    int Left, Right;    // from the word before it to the word after it, on the page
    size_t Start, End;  // in Text
    bool PlainWords;    // every word of it looks like a word of running text, read with confidence
  };
  std::vector<Run> LatinRuns;
};

// A word a Latin-script model read this sure of (0-100) that looks like a
// word of running text (plainWord) is taken as read: the CJK phrases it
// takes over come out mostly as capitals ("RBARM", "MEK") or short scraps
// ("Zo", "uk"), and less sure.
constexpr float kSureWordConfidence = 90;

// Three letters or more, some of them small, and nothing but letters
// around its punctuation: "Python", "macOS,", "Understanding,".
bool plainWord(std::string_view word) {
  int letters = 0, small = 0;
  for (char c : word) {
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
      ++letters;
      small += std::islower(static_cast<unsigned char>(c)) != 0 ? 1 : 0;
    } else if (std::strchr(",.;:!?'\"()", c) == nullptr) {
      return false;
    }
  }
  return letters >= 3 && small > 0;
}

std::string trimmed(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first])) != 0) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])) != 0) --last;
  return std::string(text.substr(first, last - first));
}

}  // namespace

// Tesseract reads a page with several models word by word, starting each
// word with the model that read the last one and keeping a reading its
// model accepts. Once the English model has read a word of a Chinese line,
// it may go on reading whole Chinese phrases as confident Latin garbage
// ("RBARM, MEK,"). So each stretch of a CJK line that a Latin-script model
// read is read again by the CJK models alone, cut out of the page between
// the words around it and set on white: where they see CJK text there,
// their reading replaces the stretch; where they see Latin letters (an
// English word in a Chinese line; they read Latin too), it stays.
std::string Ocr::TextWithCjkLinesChecked(Pix* grey, int dpi) {
  std::vector<LineRead> lines;
  int cjk_letters = 0, latin_letters = 0;
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (it) {
    int last_right = -1;
    bool in_run = false;
    do {
      if (it->Empty(tesseract::RIL_WORD)) continue;
      tesseract::PolyBlockType type = it->BlockType();
      if (tesseract::PTIsImageType(type) || tesseract::PTIsLineType(type)) continue;
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || lines.empty()) {
        LineRead line;
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (text) line.Text = text.get();
        it->BoundingBox(tesseract::RIL_TEXTLINE, &line.Left, &line.Top, &line.Right, &line.Bottom);
        ScriptCount n = countScripts(line.Text);
        cjk_letters += n.Cjk;
        latin_letters += n.Latin;
        lines.push_back(std::move(line));
        last_right = lines.back().Left - 1;
        in_run = false;
      }
      LineRead& line = lines.back();
      int left = 0, top = 0, right = 0, bottom = 0;
      it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom);
      std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
      std::string_view text = word ? std::string_view(word.get()) : std::string_view();
      size_t start = text.empty() ? std::string::npos : line.Text.find(text, line.Searched);
      if (start == std::string::npos) {
        line.Placed = false;
        start = line.Searched;
      }
      line.Searched = start + text.size();
      const char* lang = it->WordRecognitionLanguage();
      if (lang != nullptr && cjkLanguage(lang)) {
        if (countScripts(text).Cjk > 0) line.HasCjkWord = true;
        if (in_run) line.LatinRuns.back().Right = left - 1;
        in_run = false;
      } else {
        bool plain = plainWord(text) && it->Confidence(tesseract::RIL_WORD) >= kSureWordConfidence;
        if (!in_run) {
          line.LatinRuns.push_back({last_right + 1, line.Right, start, line.Searched, plain});
          in_run = true;
        } else {
          line.LatinRuns.back().End = line.Searched;
          line.LatinRuns.back().PlainWords = line.LatinRuns.back().PlainWords && plain;
        }
      }
      last_right = right;
      if (it->IsAtFinalElement(tesseract::RIL_PARA, tesseract::RIL_WORD)) line.ParagraphEnd = true;
    } while (it->Next(tesseract::RIL_WORD));
  }

  // On a page mostly of CJK text, a line with no CJK word left in it may
  // have been taken over whole.
  const bool cjk_page = cjk_letters > latin_letters;
  std::string out;
  for (LineRead& line : lines) {
    if ((line.HasCjkWord || cjk_page) && line.Placed) {
      // Back to front, so that the places of the earlier runs hold.
      for (auto run = line.LatinRuns.rbegin(); run != line.LatinRuns.rend(); ++run) {
        if (run->Right <= run->Left || run->PlainWords) continue;
        std::string again = trimmed(ReadCjk(grey, dpi, run->Left, line.Top, run->Right, line.Bottom));
        if (cjkReading(again)) line.Text.replace(run->Start, run->End - run->Start, again);
      }
    }
    out += line.Text;
    if (line.ParagraphEnd) out += '\n';
  }
  return out;
}

std::string Ocr::ReadCjk(Pix* grey, int dpi, int left, int top, int right, int bottom) {
  if (!cjk_tried_) {
    cjk_tried_ = true;
    cjk_ = std::make_unique<tesseract::TessBaseAPI>();
    if (cjk_->Init(datapath_.c_str(), cjk_languages_.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      cjk_.reset();
    } else {
      cjk_->SetVariable("debug_file", platform::NullDevice());
      cjk_->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    }
  }
  if (!cjk_ || right <= left || bottom <= top) return "";
  BOX* box = boxCreate(left, top, right - left + 1, bottom - top + 1);
  PixPtr piece(pixClipRectangle(grey, box, nullptr));
  boxDestroy(&box);
  if (!piece) return "";
  // White around the piece, as around a line on a page: the models read
  // the first and last characters of a tight cut badly.
  const int height = bottom - top;
  PixPtr framed(pixAddBorderGeneral(piece.get(), height / 2, height / 2, height / 4, height / 4, 255));
  if (!framed) return "";
  cjk_->SetImage(framed.get());
  if (dpi > 0) cjk_->SetSourceResolution(dpi);
  std::unique_ptr<char[]> text(cjk_->GetUTF8Text());
  cjk_->Clear();
  return text ? std::string(text.get()) : std::string();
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
