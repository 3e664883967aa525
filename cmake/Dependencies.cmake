find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# Journal lines by the hundred thousand: a parser several times faster than
# nlohmann's (bench/history_first_page.cpp measures it against both).
find_package(simdjson REQUIRED)
find_package(OpenSSL 3 REQUIRED)

# Standalone Asio is header only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tamrisk_asio INTERFACE)
target_include_directories(tamrisk_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(tamrisk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# libplist 2.3 and newer free their texts with plist_mem_free (2.6 dropped
# plist_to_xml_free, which 2.2, bookworm's, has alone).
include(CheckSymbolExists)
set(CMAKE_REQUIRED_INCLUDES ${PLIST_INCLUDE_DIRS})
set(CMAKE_REQUIRED_LIBRARIES ${PLIST_LINK_LIBRARIES})
check_symbol_exists(plist_mem_free plist/plist.h TAMRISK_PLIST_MEM_FREE)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
if(TAMRISK_PLIST_MEM_FREE)
  set_property(TARGET PkgConfig::PLIST APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS TAMRISK_PLIST_MEM_FREE)
endif()
find_package(ICU REQUIRED COMPONENTS uc i18n)

# Brotli: the build compresses the embedded front end, the window decompresses it.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# The window: GTK 3 and WebKitGTK 4.1 (only the program `tamrisk` links them).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# GTK's image loader, with which the window tests read their screenshots.
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
# The keyboard layout is read through X11 XKB.
find_package(X11 REQUIRED)

# Package archives: zlib inflates and checks entries; libzip reads single
# entries and writes test archives.
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Whole entries inflate, and every CRC-32 is computed, by libdeflate: about
# twice as fast as zlib, and on every GTK system already.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

# HTTPS client (self-update now, the maker's server later) and the tar.gz
# reader that unpacks update packages.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
if(TAMRISK_TESTS)
  # Loopback HTTPS stand-ins in tests.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Node for the front end's tools (the web build, vitest, the demo scene): the
# one scripts/install-deps keeps in build/node, else the one on PATH. Vite and
# Rolldown need Node 20.19 or newer (21.x and 22.0-22.11 excepted).
if(EXISTS ${CMAKE_SOURCE_DIR}/build/node/bin/npm)
  set(TAMRISK_NODE_BIN ${CMAKE_SOURCE_DIR}/build/node/bin)
  set(TAMRISK_NPM ${TAMRISK_NODE_BIN}/npm)
else()
  find_program(TAMRISK_NPM npm REQUIRED)
  get_filename_component(TAMRISK_NODE_BIN ${TAMRISK_NPM} DIRECTORY)
endif()
execute_process(COMMAND ${TAMRISK_NODE_BIN}/node --version OUTPUT_VARIABLE TAMRISK_NODE_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_status)
string(REGEX REPLACE "^v" "" TAMRISK_NODE_VERSION "${TAMRISK_NODE_VERSION}")
if(NOT node_status EQUAL 0 OR TAMRISK_NODE_VERSION VERSION_LESS 20.19
   OR (TAMRISK_NODE_VERSION VERSION_GREATER_EQUAL 21 AND TAMRISK_NODE_VERSION VERSION_LESS 22.12))
  message(FATAL_ERROR "The front end's tools need Node 20.19 or newer; ${TAMRISK_NODE_BIN}/node is "
                      "\"${TAMRISK_NODE_VERSION}\". bash scripts/install-deps puts one in build/node.")
endif()
