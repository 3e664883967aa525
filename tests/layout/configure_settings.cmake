# Configurations of the tree: a shipped build refuses to configure without the
# update key; warnings are errors only where asked for (developer and CI
# presets), so a plain Release configure builds with any compiler's warnings.
# Run with -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
function(configure name result_var)
  set(dir "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${dir}" -G "${GENERATOR}" -DTAMRISK_TESTS=OFF ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} "${rc}" PARENT_SCOPE)
  set(${result_var}_text "${out}${err}" PARENT_SCOPE)
  if(EXISTS "${dir}/compile_commands.json")
    file(READ "${dir}/compile_commands.json" commands)
    set(${result_var}_commands "${commands}" PARENT_SCOPE)
  endif()
endfunction()

configure(shipped_without_key shipped -DTAMRISK_SHIPPED=ON -DCMAKE_BUILD_TYPE=Release)
if(shipped EQUAL 0 OR NOT shipped_text MATCHES "needs TAMRISK_UPDATE_PUBKEY")
  message(FATAL_ERROR "a shipped build configured without the update key:\n${shipped_text}")
endif()

configure(shipped_with_key keyed -DTAMRISK_SHIPPED=ON -DCMAKE_BUILD_TYPE=Release -DTAMRISK_UPDATE_PUBKEY=a2V5)
if(NOT keyed EQUAL 0)
  message(FATAL_ERROR "a shipped build with its key did not configure:\n${keyed_text}")
endif()
if(keyed_commands MATCHES "-Werror")
  message(FATAL_ERROR "a plain Release configuration treats warnings as errors")
endif()
if(NOT keyed_commands MATCHES "-Wall -Wextra")
  message(FATAL_ERROR "our own sources lost their warnings")
endif()

configure(developer strict -DCMAKE_BUILD_TYPE=Release -DTAMRISK_WERROR=ON)
if(NOT strict EQUAL 0 OR NOT strict_commands MATCHES "-Werror")
  message(FATAL_ERROR "TAMRISK_WERROR does not make warnings errors:\n${strict_text}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
