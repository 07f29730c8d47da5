// The engine program (ostrel-engine), carried like the collector: placed
// into the tray's read-only data by the assembler.
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/platform/asm_data.hpp"

#ifndef OSTREL_EMBEDDED_ENGINE_FILE
#error "OSTREL_EMBEDDED_ENGINE_FILE must name the engine executable to carry"
#endif

extern "C" const char ostrel_engine_begin[];
extern "C" const char ostrel_engine_end[];

__asm__(OSTREL_ASM_RODATA_SECTION "\n"
        ".balign 16\n"
        ".globl " OSTREL_ASM_SYMBOL(ostrel_engine_begin) "\n"
        OSTREL_ASM_SYMBOL(ostrel_engine_begin) ":\n"
        ".incbin \"" OSTREL_EMBEDDED_ENGINE_FILE "\"\n"
        ".globl " OSTREL_ASM_SYMBOL(ostrel_engine_end) "\n"
        OSTREL_ASM_SYMBOL(ostrel_engine_end) ":\n"
        ".byte 0\n"
        ".text\n");

namespace tray {

std::string_view EmbeddedEngine() {
  return std::string_view(ostrel_engine_begin, static_cast<size_t>(ostrel_engine_end - ostrel_engine_begin));
}

}  // namespace tray
