# The window shell is a library of its own: nothing under src/shell may reach
# into the application (src/app) that assembles it.
file(GLOB_RECURSE shell_sources ${SOURCE_DIR}/src/shell/*.cpp ${SOURCE_DIR}/src/shell/*.hpp)
set(found "")
foreach(f ${shell_sources})
  file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]+[\"<]app/")
  if(hits)
    list(APPEND found "${f}: ${hits}")
  endif()
endforeach()
if(found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "the shell includes application headers:\n${found}")
endif()
