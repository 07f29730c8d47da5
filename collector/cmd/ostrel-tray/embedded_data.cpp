// The programs the tray carries (the collector, the engine it starts and the
// engine's OCR module),
// placed into the tray's read-only data by the assembler, so the build does
// not turn megabytes into C++ source.
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/platform/asm_data.hpp"

#if !defined(OSTREL_EMBEDDED_COLLECTOR_FILE) || !defined(OSTREL_EMBEDDED_ENGINE_FILE) || \
    !defined(OSTREL_EMBEDDED_OCR_FILE)
#error "OSTREL_EMBEDDED_COLLECTOR_FILE, _ENGINE_FILE and _OCR_FILE must name the files to carry"
#endif

// OSTREL_CARRY(name, file): the bytes of `file` between the C symbols
// name_begin and name_end.
#define OSTREL_CARRY(name, file)        \
  extern "C" const char name##_begin[]; \
  extern "C" const char name##_end[];   \
  __asm__(OSTREL_ASM_RODATA_SECTION "\n.balign 16\n"                                        \
          ".globl " OSTREL_ASM_SYMBOL(name##_begin) "\n" OSTREL_ASM_SYMBOL(name##_begin) ":\n" \
          ".incbin \"" file "\"\n"                                                         \
          ".globl " OSTREL_ASM_SYMBOL(name##_end) "\n" OSTREL_ASM_SYMBOL(name##_end) ":\n"     \
          ".byte 0\n.text\n")

OSTREL_CARRY(ostrel_collector, OSTREL_EMBEDDED_COLLECTOR_FILE);
OSTREL_CARRY(ostrel_engine, OSTREL_EMBEDDED_ENGINE_FILE);
OSTREL_CARRY(ostrel_ocr, OSTREL_EMBEDDED_OCR_FILE);

namespace tray {
namespace {

std::string_view Carried(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

std::string_view EmbeddedCollector() {
  return Carried(ostrel_collector_begin, ostrel_collector_end);
}

std::string_view EmbeddedEngine() {
  return Carried(ostrel_engine_begin, ostrel_engine_end);
}

std::string_view EmbeddedOcrModule() {
  return Carried(ostrel_ocr_begin, ostrel_ocr_end);
}

}  // namespace tray
