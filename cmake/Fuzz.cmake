# The fuzz build: the project's libraries and the fuzz targets that link them,
# instrumented for libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (clang only).

# The optimisation and debug levels come from the build type (the "fuzz"
# preset: -O1 with line tables only, enough for the sanitizers' reports).
set(TAMRISK_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# Everything built here is instrumented; only the targets link libFuzzer's main.
add_compile_options(${TAMRISK_FUZZ_FLAGS} -fsanitize=fuzzer-no-link)
add_link_options(-fsanitize=address,undefined)

# tamrisk_fuzz(<name> <libraries>...): the target fuzz_<name> from
# tests/fuzz/<name>_fuzz.cpp, linked with the project libraries it reads.
function(tamrisk_fuzz name)
  set_property(GLOBAL APPEND PROPERTY TAMRISK_FUZZ_NAMES ${name})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
  tamrisk_strict(fuzz_${name})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
endfunction()

# A target source without its line would silently go unbuilt.
function(tamrisk_fuzz_targets)
  get_property(names GLOBAL PROPERTY TAMRISK_FUZZ_NAMES)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(source ${fuzz_sources})
    get_filename_component(file ${source} NAME)
    string(REGEX REPLACE "_fuzz\\.cpp$" "" name ${file})
    if(NOT name IN_LIST names)
      message(WARNING "tests/fuzz/${file} has no tamrisk_fuzz(${name} ...) line in tests/fuzz/CMakeLists.txt: not built")
    endif()
  endforeach()
endfunction()
