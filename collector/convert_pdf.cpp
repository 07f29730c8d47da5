/*
 * Refuses PDF text extraction as an unsupported format, while pool setup succeeds, both engine
 * settings are ignored and the child run returns 1.
 */
#include "collector/convert_pdf.hpp"

#include "collector/convert.hpp"

namespace collector {

base::Result<std::string> extractPDF(std::string_view) { return base::Fail(ErrUnsupportedFormat()); }
base::Status initPDFPool() { return base::Ok(); }
void SetPdfEngineExecutable(std::string) {}
void SetPdfEngineDeadline(std::chrono::milliseconds) {}
int RunPdfEngineChild(std::FILE*, std::FILE*) { return 1; }

}  // namespace collector
