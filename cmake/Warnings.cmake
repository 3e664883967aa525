# Strict warnings on our own targets only; third-party headers come in as SYSTEM.
function(tamrisk_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-error=deprecated-declarations)
endfunction()
