// Allocation failures as values. The memory a conversion or an extraction
// needs grows with the document, which anyone who can write into a watched
// folder chooses; running out of it must fail that one document, never end
// the daemon (which would then redo the same work on every start).
#pragma once

#include <expected>
#include <new>

#include "collector/base/error.hpp"

namespace base {

// "記憶體不足，…": the error of work that ran out of memory.
const Error& OutOfMemoryError();

// Runs `work` (returning a Result or Status); std::bad_alloc thrown inside
// it becomes OutOfMemoryError().
template <class F>
auto FailOnOutOfMemory(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemoryError());
  }
}

}  // namespace base
