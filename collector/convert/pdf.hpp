// PDF: the text layer page by page, read by the PDF engine. The engine runs
// in a fresh child process per document (the collector itself, started
// with an internal subcommand), so a crash or hang on a damaged file is a
// failure of that document and never of the daemon. One PDF is read at a
// time in the whole process.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

// Internal subcommand that runs the engine child; not in the usage text.
inline constexpr std::string_view kPdfEngineCommand = "__pdf-engine";

base::Result<std::string> ExtractPDF(std::string_view bytes);

// Starts the engine once per process (checks that the engine program can
// be found); every call returns the outcome of that one start.
base::Status InitPDFPool();

// The program run as the engine child; defaults to the running program.
// Must be set before the first PDF extraction.
void SetPdfEngineExecutable(std::string path);
// The time one document may take in the engine before it is killed.
void SetPdfEngineDeadline(std::chrono::milliseconds deadline);

// The engine child's side, run by main for kPdfEngineCommand with the
// arguments after it: reads a PDF on `in`, writes its page count and each
// page's text or failure on `out` as it goes. Returns the exit status.
// Both streams must be binary (no line-end translation).
int RunPdfEngineChild(const std::vector<std::string>& args, std::FILE* in = stdin, std::FILE* out = stdout);

// Test seam: called in the engine child before each page is read.
void SetPdfEnginePageHook(void (*hook)(int page_index));

}  // namespace collector
