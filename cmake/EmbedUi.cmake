# Builds ui/ with Vite into the build folder and embeds every file of its output, gzip-compressed,
# into the library corvane_ui_assets (lookup: src/platform/shell/assets.h).
find_program(NPM_PROGRAM npm REQUIRED)
set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS ${UI_DIR}/src/*)
set(UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
add_custom_command(
  OUTPUT ${UI_STAMP}
  COMMAND ${NPM_PROGRAM} --prefix ${UI_DIR} exec --no -- tsc --noEmit -p ${UI_DIR}/tsconfig.json
  COMMAND ${CMAKE_COMMAND} -E env NODE_ENV=production
          ${NPM_PROGRAM} --prefix ${UI_DIR} exec --no -- vite build --logLevel warn
          --outDir ${UI_DIST} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_STAMP}
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_SOURCES} ${UI_DIR}/index.html ${UI_DIR}/package.json ${UI_DIR}/vite.config.ts
          ${UI_DIR}/tsconfig.json
  COMMENT "Building the web front end"
  VERBATIM)

add_executable(corvane_embed ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_compile_features(corvane_embed PRIVATE cxx_std_20)
target_link_libraries(corvane_embed PRIVATE ZLIB::ZLIB)

set(UI_EMBED_S ${CMAKE_BINARY_DIR}/ui_assets.S)
set(UI_EMBED_CPP ${CMAKE_BINARY_DIR}/ui_assets_table.cpp)
set(UI_EMBED_STAMP ${CMAKE_BINARY_DIR}/ui-embed.stamp)
add_custom_command(
  OUTPUT ${UI_EMBED_STAMP} ${UI_EMBED_S} ${UI_EMBED_CPP}
  COMMAND corvane_embed ${UI_DIST} ${CMAKE_BINARY_DIR}/ui-gz ${UI_EMBED_S} ${UI_EMBED_CPP}
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_EMBED_STAMP}
  DEPENDS ${UI_STAMP} corvane_embed
  COMMENT "Embedding the web front end"
  VERBATIM)
set_source_files_properties(${UI_EMBED_S} PROPERTIES OBJECT_DEPENDS ${UI_EMBED_STAMP})
enable_language(ASM)
add_library(corvane_ui_assets STATIC ${UI_EMBED_S} ${UI_EMBED_CPP})
target_include_directories(corvane_ui_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
