/*
 * Runs one conversion from the command line: it takes an optional language setting off the
 * arguments, reads the single named file and writes its text to stdout. Messages and usage go to
 * stderr, so stdout carries nothing but the converted text. The language setting is stored before
 * the conversion starts.
 */
#include "collector/convert/command.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "collector/convert/convert.hpp"
#include "collector/convert/engine_protocol.hpp"
#include "collector/convert/pdf.hpp"
#include "collector/platform/fs.hpp"

namespace collector {

namespace {
// As large as a watched folder's documents may be.
constexpr int64_t kMaxConvertBytes = int64_t{256} << 20;
}  // namespace

int RunConvertCommand(const std::vector<std::string>& args) {
  // A file really named "-h" is reached as ./-h.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    std::fputs(
        "用法: collector convert [--ocr-languages 語言] <檔案>\n"
        "  印出文件轉成的文字（Gemini 萃取路送給模型的內容），後接換行。\n"
        "  --ocr-languages  文字辨識的語言，Tesseract 的 a+b 寫法（預設 chi_tra+eng）\n",
        stderr);
    std::fprintf(stderr, "  支援 %s\n", SupportedExtensions().c_str());
    return 0;
  }
  std::vector<std::string> rest = args;
  // Recognised only as the first argument; after the file name it counts as an extra argument and
  // ends in the usage message.
  if (!rest.empty() && (rest[0].starts_with("--ocr-languages=") || rest[0] == "--ocr-languages")) {
    std::string languages;
    if (rest[0] == "--ocr-languages") {
      // With no value given, emptying `rest` makes the one-file check below fail even if the empty
      // string were accepted as languages.
      if (rest.size() < 2) rest.clear();
      languages = rest.size() >= 2 ? rest[1] : "";
      rest.erase(rest.begin(), rest.begin() + std::min<size_t>(2, rest.size()));
    } else {
      languages = rest[0].substr(std::strlen("--ocr-languages="));
      rest.erase(rest.begin());
    }
    if (!engine::ValidLanguages(languages)) {
      std::fprintf(stderr, "collector: --ocr-languages 不正確：%s（例如 chi_tra+eng）\n", languages.c_str());
      return 2;
    }
    // Starts from the current settings so that the fields other than Languages keep their values.
    OcrSettings settings = CurrentOcrSettings();
    settings.Languages = languages;
    SetOcrSettings(settings);
  }
  if (rest.size() != 1 || rest[0].empty()) {
    std::fputs("用法: collector convert [--ocr-languages 語言] <檔案>\n", stderr);
    return 2;
  }
  const std::string& path = rest[0];
  // Read as documents are: a FIFO or a device is refused, never waited on
  // or read without end.
  auto bytes = platform::ReadRegularFile(platform::PathFromUtf8(path), kMaxConvertBytes);
  if (!bytes) {
    std::fprintf(stderr, "collector: %s\n", bytes.error().Message().c_str());
    return 1;
  }
  // The bytes are handed over so that the converter can free or reuse them instead of holding
  // input and text together. The path serves to choose the format by its extension.
  auto text = ConvertOwnedToText(path, std::move(*bytes));
  if (!text) {
    std::fprintf(stderr, "collector: %s\n", text.error().Message().c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  // Output is buffered, so a failed write, on a full disk for example, may first show here.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace collector
