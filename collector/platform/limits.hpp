// Process-wide settings a helper program is started with: environment
// variables its children inherit and a cap on its own memory.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Sets an environment variable of this process (children started later
// inherit it). Call before other threads run: the environment is not
// thread-safe.
void SetEnv(const std::string& name, const std::string& value);

// Caps the address space of this process at `bytes`, so that a runaway
// allocation fails instead of taking the machine's memory. No effect where
// the system has no such cap, and in sanitizer builds (whose shadow memory
// needs a vast address space).
void LimitAddressSpace(uint64_t bytes);

// The null device's name: "/dev/null" or "NUL".
const char* NullDevice();

// What a program file's name ends with: "" or ".exe".
const char* ExecutableSuffix();

}  // namespace platform
