# Build-time embedding of files into the launcher.
#
# pelorin_embed_assets(<name> <dist dir>) makes the object library <name>,
# which defines the embedded asset table (embedded_asset_table()) of every
# file below <dist dir>. Link it into each executable that builds the
# application context; exactly one such library per executable.
#
# pelorin_embed_icon(<target> <png>) adds the default window icon, decoded
# to RGBA at build time, to <target>'s sources.

add_executable(pelorin-embed-assets ${CMAKE_SOURCE_DIR}/tools/embed/embed_assets.cpp)
target_include_directories(pelorin-embed-assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(pelorin-embed-assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
set_target_properties(pelorin-embed-assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

function(pelorin_embed_assets name dist)
  if(NOT EXISTS ${dist}/index.html)
    message(FATAL_ERROR "pelorin_embed_assets(${name}): ${dist}/index.html is missing")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dist}/*)
  set(out ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:pelorin-embed-assets> dist ${dist} ${out}
    DEPENDS pelorin-embed-assets ${files}
    COMMENT "Embedding ${dist}"
    VERBATIM)
  add_library(${name} OBJECT ${out})
  target_link_libraries(${name} PRIVATE pelorin_core)
endfunction()

function(pelorin_embed_icon target png)
  find_program(PELORIN_CONVERT NAMES convert REQUIRED)
  set(raw ${CMAKE_BINARY_DIR}/generated/default_icon.rgba)
  set(out ${CMAKE_BINARY_DIR}/generated/default_icon.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${PELORIN_CONVERT} ${png} -resize 32x32! -depth 8 rgba:${raw}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:pelorin-embed-assets> icon ${raw} 32 32 ${out}
    DEPENDS pelorin-embed-assets ${png}
    COMMENT "Embedding the default window icon"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
