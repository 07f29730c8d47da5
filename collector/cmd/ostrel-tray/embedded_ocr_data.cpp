// The engine's OCR module (ostrel-ocr), carried like the collector: placed
// into the tray's read-only data by the assembler.
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/platform/asm_data.hpp"

#ifndef OSTREL_EMBEDDED_OCR_FILE
#error "OSTREL_EMBEDDED_OCR_FILE must name the OCR module to carry"
#endif

extern "C" const char ostrel_ocr_begin[];
extern "C" const char ostrel_ocr_end[];

__asm__(OSTREL_ASM_RODATA_SECTION "\n"
        ".balign 16\n"
        ".globl " OSTREL_ASM_SYMBOL(ostrel_ocr_begin) "\n"
        OSTREL_ASM_SYMBOL(ostrel_ocr_begin) ":\n"
        ".incbin \"" OSTREL_EMBEDDED_OCR_FILE "\"\n"
        ".globl " OSTREL_ASM_SYMBOL(ostrel_ocr_end) "\n"
        OSTREL_ASM_SYMBOL(ostrel_ocr_end) ":\n"
        ".byte 0\n"
        ".text\n");

namespace tray {

std::string_view EmbeddedOcrModule() {
  return std::string_view(ostrel_ocr_begin, static_cast<size_t>(ostrel_ocr_end - ostrel_ocr_begin));
}

}  // namespace tray
