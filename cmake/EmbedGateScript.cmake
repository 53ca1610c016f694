# cmake -DSOURCE=<resources/workflow/gate.py> -DOUTPUT=<file.cpp> -P EmbedGateScript.cmake
# Writes the workflow gate script as one byte array of a generated source.
file(READ "${SOURCE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
set(body "// Generated from resources/workflow/gate.py; do not edit.\n#include \"workflow/stages/artifact_inspection.h\"\n\nnamespace quorvel::workflow::stages {\nnamespace {\nconstexpr char kScript[] = {${bytes} 0};\n}  // namespace\n\nstd::string_view workflow_gate_script() { return std::string_view(kScript, ${size}); }\n\n}  // namespace quorvel::workflow::stages\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
