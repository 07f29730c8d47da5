// PDFs and pictures: read by the engine program (ostrel-engine, beside the
// collector's own executable), which carries the PDF, rendering, OCR and
// picture libraries. One engine is started per document, so a crash or hang
// on a damaged file is a failure of that document and never of the daemon;
// a PDF's engine that dies on a page is replaced and goes on after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

// The engine program's file name (plus ".exe" on Windows).
inline constexpr std::string_view kEngineProgram = "ostrel-engine";

base::Result<std::string> ExtractPDF(std::string_view bytes);
// A picture (PNG, JPEG, TIFF, BMP, GIF, WebP, HEIC/HEIF) read by OCR, one
// page per frame.
base::Result<std::string> ExtractImage(std::string_view bytes);

// Finds the engine program once per process; every call returns the outcome
// of that one look.
base::Status InitPDFPool();

// Test seam: the engine program to run; defaults to kEngineProgram beside
// the running program. Must be set before the first extraction.
void SetPdfEngineExecutable(std::string path);
// The time a document may take in the engine before it is killed: `base`,
// plus `per_ocr_page` for every page the engine reads by OCR.
void SetPdfEngineDeadline(std::chrono::milliseconds base,
                          std::chrono::milliseconds per_ocr_page = std::chrono::seconds(60));

// How pages are read by OCR: the configuration's ocr_languages and
// ocr_max_pages. Process-wide; set before documents are converted.
struct OcrSettings {
  std::string Languages = "chi_tra+eng";
  int64_t MaxPages = 100;
};
void SetOcrSettings(OcrSettings settings);
OcrSettings CurrentOcrSettings();

// Told, on the converting thread, when the engine begins reading page
// `page` (1-based) of `pages` by OCR, for as long as it is in scope.
class ScopedOcrProgress {
 public:
  explicit ScopedOcrProgress(std::function<void(int64_t page, int64_t pages)> report);
  ~ScopedOcrProgress();
  ScopedOcrProgress(const ScopedOcrProgress&) = delete;
  ScopedOcrProgress& operator=(const ScopedOcrProgress&) = delete;

 private:
  std::function<void(int64_t, int64_t)> report_;
  ScopedOcrProgress* outer_;
};

}  // namespace collector
