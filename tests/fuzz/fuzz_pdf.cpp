// Any bytes through the engine's PDF reading, in process (OCR off: pages
// without a usable text layer are passed over): whatever the bytes, the
// engine answers in well-formed records and closes the document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "collector/convert/engine_protocol.hpp"
#include "collector/engine/engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string request = "kind=pdf\nmax_ocr=0\n";
  std::string input =
      "Q" + std::to_string(request.size()) + "\n" + request + "B" + std::to_string(size) + "\n";
  input.append(reinterpret_cast<const char*>(data), size);
  std::FILE* in = fmemopen(input.data(), input.size(), "rb");
  char* out_buf = nullptr;
  size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buf, &out_size);
  int status = collector::engine::Serve(in, out);
  std::fclose(in);
  std::fclose(out);
  std::string output(out_buf, out_size);
  std::free(out_buf);
  if (status != 0 || output.rfind("R0\n", 0) != 0 || output.size() < 5 ||
      output.substr(output.size() - 3) != "E0\n")
    std::abort();
  collector::engine::RecordView record;
  size_t offset = 0, next = 0;
  while (collector::engine::TakeRecord(output, offset, &record, &next) == collector::engine::Take::Record)
    offset = next;
  if (offset != output.size()) std::abort();
  return 0;
}
