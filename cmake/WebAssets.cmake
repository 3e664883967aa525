# The front end: web/ is built with Vite into web/dist, and a small generator
# turns web/dist into a C++ source with the Brotli-compressed asset table.
# TAMRISK_NPM: the npm of the Node cmake/Dependencies.cmake chose.

set(TAMRISK_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
file(GLOB_RECURSE TAMRISK_WEB_SOURCES CONFIGURE_DEPENDS
  ${TAMRISK_WEB_DIR}/src/*.ts ${TAMRISK_WEB_DIR}/src/*.tsx ${TAMRISK_WEB_DIR}/src/*.css)
list(FILTER TAMRISK_WEB_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
set(TAMRISK_WEB_STAMP ${CMAKE_BINARY_DIR}/web-dist.stamp)
add_custom_command(
  OUTPUT ${TAMRISK_WEB_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env --unset=NODE_ENV ${TAMRISK_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${TAMRISK_WEB_STAMP}
  WORKING_DIRECTORY ${TAMRISK_WEB_DIR}
  DEPENDS ${TAMRISK_WEB_SOURCES} ${TAMRISK_WEB_DIR}/index.html ${TAMRISK_WEB_DIR}/package.json
          ${TAMRISK_WEB_DIR}/package-lock.json ${TAMRISK_WEB_DIR}/vite.config.ts ${TAMRISK_WEB_DIR}/tsconfig.json
  COMMENT "Building the front end into web/dist"
  VERBATIM)

add_executable(tamrisk-embed-assets ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
tamrisk_strict(tamrisk-embed-assets)
# g++ 12 at -O3 reports a false -Wrestrict in "literal" + std::string.
target_compile_options(tamrisk-embed-assets PRIVATE -Wno-restrict)
target_link_libraries(tamrisk-embed-assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

set(TAMRISK_WEB_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(
  OUTPUT ${TAMRISK_WEB_ASSETS_CPP}
  COMMAND tamrisk-embed-assets ${TAMRISK_WEB_DIR}/dist ${CMAKE_SOURCE_DIR}/icons/32x32.rgba ${TAMRISK_WEB_ASSETS_CPP}
  DEPENDS tamrisk-embed-assets ${TAMRISK_WEB_STAMP} ${CMAKE_SOURCE_DIR}/icons/32x32.rgba
  COMMENT "Embedding the front end"
  VERBATIM)

# The embedded assets with their lookup; linked by the window program and the
# tests that read the table.
add_library(tamrisk_web_assets STATIC ${TAMRISK_WEB_ASSETS_CPP} ${CMAKE_CURRENT_SOURCE_DIR}/shell/assets/assets.cpp)
tamrisk_strict(tamrisk_web_assets)
target_link_libraries(tamrisk_web_assets PUBLIC tamrisk_core PkgConfig::BROTLIDEC)
