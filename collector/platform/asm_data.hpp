// What a file-scope assembler block needs to place bytes in read-only data
// under a C-callable name: each object format names the section, and
// Mach-O prefixes C symbols with an underscore.
#pragma once

#if defined(__APPLE__)
#define OSTREL_ASM_SYMBOL(name) "_" #name
#define OSTREL_ASM_RODATA_SECTION ".const_data"
#elif defined(_WIN32)
#define OSTREL_ASM_SYMBOL(name) #name
#define OSTREL_ASM_RODATA_SECTION ".section .rdata,\"dr\""
#else
#define OSTREL_ASM_SYMBOL(name) #name
#define OSTREL_ASM_RODATA_SECTION ".section .rodata"
#endif
