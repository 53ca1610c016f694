# quorvel_area(<target> [DEPS <libs>...])
# One library per area folder: every .cpp directly inside the calling folder
# belongs to it. Public headers are included as "base/json.h" etc. Static,
# unless QUORVEL_SHARED_AREAS makes it shared (see CMakeLists.txt).
function(quorvel_area target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    add_library(${target} ${QUORVEL_AREA_KIND} ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    # A folder with headers only (or not yet any sources).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quorvel_test(<target> LABEL <unit|integration|e2e|browser> SOURCES ... [DEPS ...] [TIMEOUT s])
# A GoogleTest binary whose cases are registered with ctest under one label.
function(quorvel_test target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quorvel_testing GTest::gtest GTest::gmock quorvel_test_main)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${target}_TESTS
    PROPERTIES
      LABELS ${ARG_LABEL}
      TIMEOUT ${ARG_TIMEOUT})
  # gtest_discover_tests splits list-valued properties into separate words, so
  # the environment (a list) is applied after discovery by an include file.
  set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
  file(WRITE "${env_file}"
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${QUORVEL_TEST_ENVIRONMENT}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
endfunction()
