# cmake -DSOURCE_DIR=<the transpiled bundle> -DOUTPUT=<file.cpp> -P EmbedExtension.cmake
# Writes the extension bundle's files as byte arrays of one generated source:
# every regular file directly in SOURCE_DIR except the package and compiler
# files, which `pi` never loads, and the sign-in script, which the sign-in
# area carries on its own. The table is sorted by file name.
file(GLOB candidates LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT candidates)
set(names "")
foreach(name IN LISTS candidates)
  if(name MATCHES "^(tsconfig.*\\.json|package(-lock)?\\.json|login\\.ts|\\..*)$")
    continue()
  endif()
  list(APPEND names "${name}")
endforeach()

set(body "// Generated from the transpiled resources/extension; do not edit.\n#include \"harness/extension_bundle.h\"\n\nnamespace quorvel::harness {\nnamespace {\n")
set(index 0)
set(table "")
foreach(name IN LISTS names)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kFile${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "constexpr EmbeddedFile kFiles[] = {\n${table}    {\"\", std::string_view()}};\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> embedded_extension_files() {\n  return std::span<const EmbeddedFile>(kFiles, ${index});\n}\n\n}  // namespace quorvel::harness\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
