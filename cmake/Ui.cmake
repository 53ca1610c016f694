# The web interface: `npm run build` in ui/ (Vite) writes ui/dist, and the
# embed_assets tool turns every file of it into a generated source of the
# area library that serves it. Both steps rerun only when their inputs change.
pkg_check_modules(QUORVEL_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_program(QUORVEL_NPM npm REQUIRED)

set(QUORVEL_UI_DIR "${PROJECT_SOURCE_DIR}/ui")
set(QUORVEL_UI_DIST "${QUORVEL_UI_DIR}/dist")

add_subdirectory("${PROJECT_SOURCE_DIR}/tools/embed_assets" "${CMAKE_BINARY_DIR}/tools/embed_assets")

file(GLOB_RECURSE quorvel_ui_sources CONFIGURE_DEPENDS
  "${QUORVEL_UI_DIR}/src/*" "${QUORVEL_UI_DIR}/public/*")
set(quorvel_ui_inputs ${quorvel_ui_sources})
foreach(file index.html package.json package-lock.json vite.config.ts tsconfig.json)
  list(APPEND quorvel_ui_inputs "${QUORVEL_UI_DIR}/${file}")
endforeach()

add_custom_command(
  OUTPUT "${QUORVEL_UI_DIST}/index.html"
  COMMAND sh -c "test -d node_modules || { echo 'ui/node_modules is missing: run scripts/setup' >&2; exit 1; }"
  COMMAND "${QUORVEL_NPM}" run --silent build
  WORKING_DIRECTORY "${QUORVEL_UI_DIR}"
  DEPENDS ${quorvel_ui_inputs}
  COMMENT "Building the web interface (ui/dist)"
  VERBATIM)

# quorvel_embed_ui(<target>): compiles the generated asset tables into <target>.
function(quorvel_embed_ui target)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp")
  add_custom_command(
    OUTPUT "${generated}"
    COMMAND embed_assets "${QUORVEL_UI_DIST}" "${generated}"
    DEPENDS "${QUORVEL_UI_DIST}/index.html" embed_assets
    COMMENT "Embedding the web interface"
    VERBATIM)
  target_sources(${target} PRIVATE "${generated}")
endfunction()
