# cmake -DSOURCE=<resources/extension/login.ts> -DOUTPUT=<file.cpp> -P EmbedLoginScript.cmake
# Writes the sign-in script as one byte array of a generated source.
file(READ "${SOURCE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
set(body "// Generated from resources/extension/login.ts; do not edit.\n#include \"login/login_run.h\"\n\nnamespace quorvel::login {\nnamespace {\nconstexpr char kScript[] = {${bytes} 0};\n}  // namespace\n\nstd::string_view login_script() { return std::string_view(kScript, ${size}); }\n\n}  // namespace quorvel::login\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
