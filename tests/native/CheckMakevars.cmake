# Compares the OBJECTS of src/Makevars (and of src/Makevars.win) with the
# build graph's sources for that platform.
#   cmake -DSOURCES="<abs path>|..." -DWINDOWS_SOURCES="<abs path>|..."
#         -DSRC=<src dir> -P CheckMakevars.cmake
# Fails, naming the difference, when a file is in one list only.
function(check_makevars file joined_sources)
  file(READ "${SRC}/${file}" makevars)
  # Continued lines joined, then the one OBJECTS line.
  string(REPLACE "\\\n" " " makevars "${makevars}")
  string(REGEX MATCH "\nOBJECTS[ \t]*=[^\n]*" objects "${makevars}")
  if(NOT objects)
    message(FATAL_ERROR "src/${file} has no OBJECTS list")
  endif()
  string(REGEX REPLACE "^\nOBJECTS[ \t]*=" "" objects "${objects}")
  separate_arguments(objects UNIX_COMMAND "${objects}")

  set(from_makevars "")
  foreach(object IN LISTS objects)
    string(REGEX REPLACE "\\.o$" ".cpp" source "${object}")
    list(APPEND from_makevars "${source}")
  endforeach()
  string(REPLACE "|" ";" sources "${joined_sources}")
  set(from_cmake "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${SRC}" "${source}")
    list(APPEND from_cmake "${relative}")
  endforeach()

  list(SORT from_makevars)
  list(SORT from_cmake)
  set(only_makevars ${from_makevars})
  list(REMOVE_ITEM only_makevars ${from_cmake})
  set(only_cmake ${from_cmake})
  list(REMOVE_ITEM only_cmake ${from_makevars})
  if(only_makevars OR only_cmake)
    message(FATAL_ERROR "src/${file} and src/sources.cmake differ:\n"
            "  only in ${file}: ${only_makevars}\n"
            "  only in sources.cmake: ${only_cmake}")
  endif()
  list(LENGTH from_cmake count)
  message(STATUS "src/${file} names the same ${count} sources")
endfunction()

check_makevars(Makevars "${SOURCES}")
if(DEFINED WINDOWS_SOURCES)
  check_makevars(Makevars.win "${WINDOWS_SOURCES}")
endif()
