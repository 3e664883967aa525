# The fuzz build: only the sources the fuzz targets name, instrumented for
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer (clang only).

set(TAMRISK_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)

# tamrisk_fuzz(<name> <sources relative to src/, or to the repository>...):
# the target fuzz_<name> from tests/fuzz/<name>_fuzz.cpp.
function(tamrisk_fuzz name)
  set_property(GLOBAL APPEND PROPERTY TAMRISK_FUZZ_NAMES ${name})
  set_property(GLOBAL APPEND PROPERTY TAMRISK_FUZZ_SOURCES ${ARGN})
endfunction()

function(tamrisk_fuzz_targets)
  get_property(names GLOBAL PROPERTY TAMRISK_FUZZ_NAMES)
  get_property(sources GLOBAL PROPERTY TAMRISK_FUZZ_SOURCES)
  list(REMOVE_DUPLICATES sources)
  set(paths "")
  set(include_dirs ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  foreach(source ${sources})
    if(EXISTS ${CMAKE_SOURCE_DIR}/src/${source})
      list(APPEND paths ${CMAKE_SOURCE_DIR}/src/${source})
    else()
      # A source outside src/ (a tool's) is found with its own headers.
      list(APPEND paths ${CMAKE_SOURCE_DIR}/${source})
      get_filename_component(dir ${CMAKE_SOURCE_DIR}/${source} DIRECTORY)
      list(APPEND include_dirs ${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES include_dirs)
  set(sources ${paths})

  add_library(tamrisk_fuzz_core STATIC ${sources})
  tamrisk_strict(tamrisk_fuzz_core)
  target_compile_options(tamrisk_fuzz_core PUBLIC ${TAMRISK_FUZZ_FLAGS} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(tamrisk_fuzz_core PUBLIC -fsanitize=address,undefined)
  target_include_directories(tamrisk_fuzz_core PUBLIC ${include_dirs})
  target_compile_definitions(tamrisk_fuzz_core PUBLIC
    TAMRISK_VERSION="${PROJECT_VERSION}" TAMRISK_IDENTIFIER="app.tamrisk.desktop")
  target_link_libraries(tamrisk_fuzz_core PUBLIC
    tamrisk_asio nlohmann_json::nlohmann_json simdjson::simdjson OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS}
    PkgConfig::PLIST ICU::uc ICU::i18n ZLIB::ZLIB PkgConfig::LIBDEFLATE PkgConfig::LIBZIP PkgConfig::LIBARCHIVE PkgConfig::CURL)
  configure_file(${CMAKE_SOURCE_DIR}/src/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)

  # A target source without its line would silently go unbuilt.
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(source ${fuzz_sources})
    get_filename_component(file ${source} NAME)
    string(REGEX REPLACE "_fuzz\\.cpp$" "" name ${file})
    if(NOT name IN_LIST names)
      message(WARNING "tests/fuzz/${file} has no tamrisk_fuzz(${name} ...) line in tests/fuzz/CMakeLists.txt: not built")
    endif()
  endforeach()

  foreach(name ${names})
    add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
    tamrisk_strict(fuzz_${name})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE tamrisk_fuzz_core)
  endforeach()
endfunction()
