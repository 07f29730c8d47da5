# Warnings for our own code only; third-party headers come in as SYSTEM includes.
# Warnings are errors in the test script and CI (OSTREL_WERROR=ON), not for
# people who build the product: another compiler's false positive must not
# stop a release build.
option(OSTREL_WERROR "Treat warnings as errors" OFF)
add_library(ostrel_warnings INTERFACE)
if(MSVC)
  target_compile_options(ostrel_warnings INTERFACE /W4 /utf-8 $<$<BOOL:${OSTREL_WERROR}>:/WX>)
else()
  target_compile_options(ostrel_warnings INTERFACE -Wall -Wextra -Wpedantic
    -Wno-missing-field-initializers $<$<BOOL:${OSTREL_WERROR}>:-Werror>)
endif()
