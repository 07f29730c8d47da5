# Turns a directory tree into a C++ source holding one byte array per file and
# a table {relative path, bytes}, sorted by path. Run in script mode:
#   cmake -DTREE_DIR=<dir> -DOUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns>
#         -DFUNCTION=<name> [-DEXCLUDE=<name;...>] -P EmbedTree.cmake
# The generated function returns std::span<const EmbeddedFile>; the header
# named by HEADER declares both.
cmake_minimum_required(VERSION 3.25)

foreach(var TREE_DIR OUT HEADER NAMESPACE FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedTree.cmake: ${var} not set")
  endif()
endforeach()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${TREE_DIR}" "${TREE_DIR}/*")
list(SORT files)
set(kept "")
foreach(rel IN LISTS files)
  get_filename_component(name "${rel}" NAME)
  if(NOT name IN_LIST EXCLUDE)
    list(APPEND kept "${rel}")
  endif()
endforeach()

set(arrays "")
set(table "")
set(index 0)
foreach(rel IN LISTS kept)
  file(READ "${TREE_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # 16 bytes per line keeps the generated file readable in a diff tool.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  if(size EQUAL 0)
    # A zero-length array is not valid C++; the size below stays 0.
    set(bytes "0x00,")
  endif()
  string(APPEND arrays "// ${rel}\nconst unsigned char kFile${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND table "    {\"${rel}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from ${TREE_DIR} by EmbedTree.cmake. Do not edit.
#include \"${HEADER}\"

#include <span>
#include <string_view>

namespace ${NAMESPACE} {
namespace {

${arrays}
const EmbeddedFile kFiles[] = {
${table}};

}  // namespace

std::span<const EmbeddedFile> ${FUNCTION}() { return kFiles; }

}  // namespace ${NAMESPACE}
")

file(WRITE "${OUT}" "${content}")
