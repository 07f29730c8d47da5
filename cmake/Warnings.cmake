# Warnings for our own code only; third-party headers come in as SYSTEM includes.
add_library(ostrel_warnings INTERFACE)
if(MSVC)
  target_compile_options(ostrel_warnings INTERFACE /W4 /WX /utf-8)
else()
  target_compile_options(ostrel_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endif()
