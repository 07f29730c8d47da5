// Any bytes through the PDF engine's child side, in process: whatever the
// engine does with them, the child writes well-formed records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "collector/convert/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string pdf(reinterpret_cast<const char*>(data), size);
  std::FILE* in = fmemopen(pdf.data(), pdf.size(), "rb");
  char* out_buf = nullptr;
  size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buf, &out_size);
  collector::RunPdfEngineChild({}, in, out);
  std::fclose(in);
  std::fclose(out);
  std::string output(out_buf, out_size);
  std::free(out_buf);
  if (output.rfind("R0\n", 0) != 0) std::abort();
  return 0;
}
