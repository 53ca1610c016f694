# cmake -DNM=... -DOUTPUT=... -DMODULES=a.so;b.so -P ModuleExports.cmake
# Writes the linker's dynamic list of every symbol the modules define: the
# executable exports those alone, so a module binds to the executable's copy
# of what both hold, and the rest of the executable stays out of its
# dynamic symbol table.
set(symbols "")
foreach(module IN LISTS MODULES)
  execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${module}"
    OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not list ${module}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listed}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[^ ]+" symbol "${line}")
    list(APPEND symbols "${symbol}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)
list(JOIN symbols ";\n  " joined)
set(text "{\n  ${joined};\n};\n")
# Unchanged lists keep their time, so the executable relinks only for a
# change in what the modules define.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
