# Compares the OBJECTS of src/Makevars with the build graph's sources.
#   cmake -DSOURCES="<abs path>|..." -DSRC=<src dir> -P CheckMakevars.cmake
# Fails, naming the difference, when a file is in one list only.
file(READ "${SRC}/Makevars" makevars)
# Continued lines joined, then the one OBJECTS line.
string(REPLACE "\\\n" " " makevars "${makevars}")
string(REGEX MATCH "\nOBJECTS[ \t]*=[^\n]*" objects "${makevars}")
if(NOT objects)
  message(FATAL_ERROR "src/Makevars has no OBJECTS list")
endif()
string(REGEX REPLACE "^\nOBJECTS[ \t]*=" "" objects "${objects}")
separate_arguments(objects UNIX_COMMAND "${objects}")

set(from_makevars "")
foreach(object IN LISTS objects)
  string(REGEX REPLACE "\\.o$" ".cpp" source "${object}")
  list(APPEND from_makevars "${source}")
endforeach()
string(REPLACE "|" ";" sources "${SOURCES}")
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
  message(FATAL_ERROR "src/Makevars and src/sources.cmake differ:\n"
          "  only in Makevars: ${only_makevars}\n"
          "  only in sources.cmake: ${only_cmake}")
endif()
list(LENGTH from_cmake count)
message(STATUS "src/Makevars names the same ${count} sources")
