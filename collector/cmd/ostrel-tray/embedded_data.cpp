// The collector executable, placed into the tray's read-only data by the
// assembler, so the build does not turn megabytes into C++ source.
#include "collector/cmd/ostrel-tray/embedded_collector.hpp"
#include "collector/platform/asm_data.hpp"

#ifndef OSTREL_EMBEDDED_COLLECTOR_FILE
#error "OSTREL_EMBEDDED_COLLECTOR_FILE must name the collector executable to carry"
#endif

extern "C" const char ostrel_collector_begin[];
extern "C" const char ostrel_collector_end[];

__asm__(OSTREL_ASM_RODATA_SECTION "\n"
        ".balign 16\n"
        ".globl " OSTREL_ASM_SYMBOL(ostrel_collector_begin) "\n"
        OSTREL_ASM_SYMBOL(ostrel_collector_begin) ":\n"
        ".incbin \"" OSTREL_EMBEDDED_COLLECTOR_FILE "\"\n"
        ".globl " OSTREL_ASM_SYMBOL(ostrel_collector_end) "\n"
        OSTREL_ASM_SYMBOL(ostrel_collector_end) ":\n"
        ".byte 0\n"
        ".text\n");

namespace tray {

std::string_view EmbeddedCollector() {
  return std::string_view(ostrel_collector_begin,
                          static_cast<size_t>(ostrel_collector_end - ostrel_collector_begin));
}

}  // namespace tray
