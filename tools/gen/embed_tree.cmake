# Writes a C++ source that carries every file of a folder (the built page),
# for a tree that the program serves from memory.
#
#   cmake -DDIR=<folder> -DOUTPUT=<file.cpp> -P tools/gen/embed_tree.cmake
#
# The bytes are pulled in by the assembler (.incbin), which is quick for
# megabytes of fonts where a C array would not be. Each file's SHA-256 is
# written into the source, so the source changes whenever a file does and
# the compiler (and ccache) cannot keep an object made from older bytes.
# The source defines corvane::webpage::files() (webpage/files.h).
foreach(var DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_tree.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "embed_tree.cmake: ${DIR} is not a folder")
endif()

file(GLOB_RECURSE paths LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT paths)
if(NOT paths)
  message(FATAL_ERROR "embed_tree.cmake: ${DIR} is empty")
endif()

set(blobs "")
set(table "")
set(n 0)
foreach(path IN LISTS paths)
  if(path MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "embed_tree.cmake: unusable file name ${path}")
  endif()
  file(SHA256 "${DIR}/${path}" digest)
  file(SIZE "${DIR}/${path}" size)
  string(APPEND blobs
    "asm(\".section \" kSection \"\\n\"\n"
    "    \".balign 16\\n\"\n"
    "    \"corvane_page_${n}:\\n\"\n"
    "    \".incbin \\\"${DIR}/${path}\\\"\\n\"\n"
    "    \".byte 0\\n\"\n"
    "    \".previous\\n\"\n"
    "    \"# sha256 ${digest}\\n\");\n"
    "extern \"C\" const char corvane_page_${n}[];\n")
  string(APPEND table "    {\"${path}\", {corvane_page_${n}, ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(content "// Generated from ${DIR} by tools/gen/embed_tree.cmake; do not edit.
#include <span>

#include \"webpage/files.h\"

#if defined(_WIN32)
#define kSection \".rdata,\\\"dr\\\"\"
#else
#define kSection \".rodata\"
#endif

${blobs}
namespace corvane::webpage {

std::span<const File> files() {
  static const File kFiles[] = {
${table}  };
  return kFiles;
}

}  // namespace corvane::webpage
")

include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
write_if_changed("${OUTPUT}" "${content}")
