# Warnings on our own targets only; third-party headers come in as SYSTEM. The
# developer and CI presets make them errors (TAMRISK_WERROR); other compilers
# or optimisation levels may warn falsely, so a plain configure does not.
function(tamrisk_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TAMRISK_WERROR)
    target_compile_options(${target} PRIVATE -Werror -Wno-error=deprecated-declarations)
  endif()
endfunction()
