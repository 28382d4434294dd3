# Compares the constants that C++, Python and R each hold a copy of:
#   cmake -DROOT=<repository root> -P CheckConstants.cmake
#
# The C++ headers are the table. Every constant of src/controller/Protocol.h,
# every constant and tag of src/controller/ValueFormat.h, the region
# constants of src/platform/Platform.h and the region threshold of
# src/controller/RegionTransport.cpp must have a `NAME = value` line in
# inst/python/tarnvel/constants.py, under the name
#   GREETING_WORD, CMD_EXEC   the same (upper-case names)
#   kDateTime      DATETIME   a tag: its name in capitals
#   kMaxDepth      MAX_DEPTH  any other kName: its words joined by "_"
#   s_threshold    REGION_THRESHOLD
# and every tag a row "| 0x.. | NAME |" in doc/value-format.md and a golden
# value message (tests/golden/values) that holds it. An R
# top-level assignment `name <- value` whose name is one of those names in
# lower case (max_depth) must hold the same value. The failure kinds:
# FailureKind's enumerators (CouldNotStart), kFailureKindNames
# ("could_not_start") and R's failure_kinds, in one order.
#
# Fails with one line per difference, each naming the files, the names and
# the values, and what to add where a copy is missing.
cmake_minimum_required(VERSION 3.16)

set(protocol "src/controller/Protocol.h")
set(format "src/controller/ValueFormat.h")
set(platform "src/platform/Platform.h")
set(transport "src/controller/RegionTransport.cpp")
set(failure "src/controller/Failure.h")
set(python "inst/python/tarnvel/constants.py")
set(doc "doc/value-format.md")
set(r_kinds "R/conditions.R")

# C++ constants with no copy elsewhere, and why.
#   MAX_PAYLOAD    the controller's framing limit; the worker reads any length
#   REGION_NAME_AT where a region reference's name starts; the worker reads
#                  the reference with a struct of its own
set(cpp_only MAX_PAYLOAD REGION_NAME_AT)

set(problems "")
# One line of the report, from the arguments joined.
macro(problem)
  string(CONCAT _line ${ARGN})
  string(APPEND problems "\n  ${_line}")
endmacro()

# A C++ or Python initialiser as a value: a string literal's contents,
# else the number it computes. `known` names earlier constants of the same
# file, whose values stand in for their names ("kRegionNameAt + 8").
function(evaluate expression known out)
  string(STRIP "${expression}" e)
  if(e MATCHES "^\"(.*)\"$")
    set(${out} "\"${CMAKE_MATCH_1}\"" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "std::[a-z0-9_]+\\(" "(" e "${e}")
  string(REGEX REPLACE "(0[xX][0-9A-Fa-f]+|[0-9]+)[uUlL]+" "\\1" e "${e}")
  string(REPLACE "INT32_MIN" "(-2147483647-1)" e "${e}")
  foreach(pair IN LISTS known)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 value)
    string(REGEX REPLACE "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)" "\\1(${value})\\2"
           e "${e}")
  endforeach()
  if(NOT e MATCHES "^[-+*/%<>()|&^~ 0-9a-fA-FxX]+$")
    set(${out} "?${expression}" PARENT_SCOPE)
    return()
  endif()
  math(EXPR value "${e}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# kMaxDepth -> MAX_DEPTH; a name in capitals stays.
function(python_name cpp tag out)
  if(cpp MATCHES "^[A-Z][A-Z0-9_]*$")
    set(${out} "${cpp}" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "^k" "" name "${cpp}")
  if(NOT tag)
    string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" name "${name}")
  endif()
  string(TOUPPER "${name}" name)
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# The C++ table: for each Python name, its value and where it is declared.
set(names "")
macro(declare py_name value where)
  list(APPEND names "${py_name}")
  set("cpp_value_${py_name}" "${value}")
  set("cpp_where_${py_name}" "${where}")
endmacro()

# The `constexpr ... NAME = value;` declarations of `file` (on one line or
# wrapped onto several) whose name matches `filter`.
function(constexprs file filter)
  file(READ "${ROOT}/${file}" text)
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "constexpr [^;{}]*;" declarations "${text}")
  set(known "")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE "[ \t\n]+" " " line "${declaration}")
    if(NOT line MATCHES "^constexpr [^=]*[ *]([A-Za-z_][A-Za-z0-9_]*) = (.*)$")
      continue()
    endif()
    set(cpp "${CMAKE_MATCH_1}")
    set(literal "${CMAKE_MATCH_2}")
    if(NOT cpp MATCHES "${filter}")
      continue()
    endif()
    evaluate("${literal}" "${known}" value)
    list(APPEND known "${cpp}=${value}")
    python_name("${cpp}" FALSE py_name)
    declare("${py_name}" "${value}" "${file} ${cpp} = ${literal}")
  endforeach()
  set(names "${names}" PARENT_SCOPE)
  foreach(name IN LISTS names)
    set("cpp_value_${name}" "${cpp_value_${name}}" PARENT_SCOPE)
    set("cpp_where_${name}" "${cpp_where_${name}}" PARENT_SCOPE)
  endforeach()
endfunction()

constexprs("${protocol}" ".")
constexprs("${format}" ".")
constexprs("${platform}" "Region")

# The tags: the enumerators of ValueFormat.h's enum Tag.
file(READ "${ROOT}/${format}" text)
if(NOT text MATCHES "enum Tag[^{]*{([^}]*)}")
  message(FATAL_ERROR "${format} has no enum Tag")
endif()
string(REGEX MATCHALL "k[A-Za-z0-9]+ = [0-9A-Fa-fx]+" tags "${CMAKE_MATCH_1}")
set(tag_names "")
foreach(entry IN LISTS tags)
  string(REGEX MATCH "^(k[A-Za-z0-9]+) = (.*)$" entry "${entry}")
  set(cpp "${CMAKE_MATCH_1}")
  set(literal "${CMAKE_MATCH_2}")
  evaluate("${literal}" "" value)
  python_name("${cpp}" TRUE py_name)
  declare("${py_name}" "${value}" "${format} ${cpp} = ${literal}")
  list(APPEND tag_names "${py_name}")
endforeach()

# The region threshold: RegionTransport::s_threshold's initial value.
file(READ "${ROOT}/${transport}" text)
if(NOT text MATCHES "\nstd::size_t RegionTransport::s_threshold = ([^;]*);")
  message(FATAL_ERROR "${transport} does not define RegionTransport::s_threshold")
endif()
set(literal "${CMAKE_MATCH_1}")
evaluate("${literal}" "" value)
declare(REGION_THRESHOLD "${value}" "${transport} s_threshold = ${literal}")

# ---- Python --------------------------------------------------------------
file(STRINGS "${ROOT}/${python}" lines REGEX "^[A-Z][A-Z0-9_]* = ")
set(python_names "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([A-Z][A-Z0-9_]*) = ([^#]*)" line "${line}")
  set(name "${CMAKE_MATCH_1}")
  set(literal "${CMAKE_MATCH_2}")
  string(STRIP "${literal}" literal)
  evaluate("${literal}" "" value)
  list(APPEND python_names "${name}")
  set("py_value_${name}" "${value}")
  set("py_literal_${name}" "${literal}")
endforeach()

set(checked 0)
foreach(name IN LISTS names)
  if(name IN_LIST cpp_only)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  set(cpp "${cpp_value_${name}}")
  string(REGEX REPLACE " = .*" "" where "${cpp_where_${name}}")
  if(NOT name IN_LIST python_names)
    # The line to add: the C++ literal when Python reads it alike.
    string(REGEX REPLACE "^.* = " "" literal "${cpp_where_${name}}")
    if(NOT literal MATCHES "^(-?[0-9]+|0x[0-9A-Fa-f]+|\"[^\"]*\")$")
      set(literal "${cpp}")
    endif()
    problem("${name}: ${where} = ${cpp}, missing from ${python} (add: ${name} = ${literal})")
  elseif(NOT "${py_value_${name}}" STREQUAL "${cpp}")
    problem("${name}: ${where} = ${cpp}, but ${python} ${name} = ${py_literal_${name}} (${py_value_${name}})")
  endif()
endforeach()
foreach(name IN LISTS python_names)
  if(NOT name IN_LIST names)
    problem("${name}: in ${python} only (${name} = ${py_literal_${name}}), no C++ constant of that name")
  endif()
endforeach()

# ---- the document's tag table --------------------------------------------
file(STRINGS "${ROOT}/${doc}" rows REGEX "^\\| 0x[0-9A-Fa-f][0-9A-Fa-f] \\| [A-Z]+ \\|")
set(doc_tags "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^\\| (0x[0-9A-Fa-f]+) \\| ([A-Z]+) \\|" row "${row}")
  set(name "${CMAKE_MATCH_2}")
  math(EXPR value "${CMAKE_MATCH_1}")
  list(APPEND doc_tags "${name}")
  if(NOT name IN_LIST tag_names)
    problem("${name}: ${doc} has a row for tag ${CMAKE_MATCH_1}, ${format} has no such tag")
  elseif(NOT value STREQUAL "${cpp_value_${name}}")
    problem("${name}: ${cpp_where_${name}}, but ${doc}'s row says ${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(name IN LISTS tag_names)
  if(NOT name IN_LIST doc_tags)
    problem("${name}: ${cpp_where_${name}}, missing from the tag table of ${doc}")
  endif()
endforeach()

# ---- the golden value messages -------------------------------------------
# Each tag is in some message's tree (tests/golden/values/*.txt, whose trees
# the native test GoldenMessages holds to the messages), as the first word
# of a line.
file(GLOB golden_files "${ROOT}/tests/golden/values/*.txt")
set(golden "\n")
foreach(golden_file IN LISTS golden_files)
  file(READ "${golden_file}" text)
  string(APPEND golden "${text}\n")
endforeach()
foreach(name IN LISTS tag_names)
  if(NOT golden MATCHES "\n *${name}[ \n]")
    problem("${name}: ${cpp_where_${name}}, no golden message holds it "
            "(add a case to tests/golden/make_golden.py and run it)")
  endif()
endforeach()

# ---- R -------------------------------------------------------------------
file(GLOB r_files RELATIVE "${ROOT}" "${ROOT}/R/*.R")
set(r_checked "")
foreach(r_file IN LISTS r_files)
  file(STRINGS "${ROOT}/${r_file}" lines REGEX "^[a-z][a-z0-9_]* <- [-0-9\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([a-z][a-z0-9_]*) <- (-?[0-9]+L?|0x[0-9A-Fa-f]+L?|\"[^\"]*\")[ \t]*(#.*)?$")
      continue()
    endif()
    set(r_name "${CMAKE_MATCH_1}")
    set(literal "${CMAKE_MATCH_2}")
    string(TOUPPER "${r_name}" name)
    if(NOT name IN_LIST names)
      continue()
    endif()
    string(REGEX REPLACE "L$" "" number "${literal}")
    evaluate("${number}" "" value)
    list(APPEND r_checked "${r_name}")
    if(NOT value STREQUAL "${cpp_value_${name}}")
      problem("${name}: ${cpp_where_${name}}, but ${r_file} ${r_name} <- ${literal}")
    endif()
  endforeach()
endforeach()

# ---- failure kinds --------------------------------------------------------
file(READ "${ROOT}/${failure}" text)
if(NOT text MATCHES "enum class FailureKind {(.*)};\n\nconstexpr int kFailureKindCount = ([0-9]+);")
  message(FATAL_ERROR "${failure}: no enum class FailureKind followed by kFailureKindCount")
endif()
set(count "${CMAKE_MATCH_2}")
# The enumerators, without the comments between them.
string(REGEX REPLACE "//[^\n]*" "" body "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[A-Z][A-Za-z0-9]*" enumerators "${body}")
if(NOT text MATCHES "kFailureKindNames\\[kFailureKindCount\\] = {([^}]*)}")
  message(FATAL_ERROR "${failure} has no kFailureKindNames")
endif()
string(REGEX MATCHALL "\"[^\"]*\"" cpp_kinds "${CMAKE_MATCH_1}")
string(REPLACE "\"" "" cpp_kinds "${cpp_kinds}")

file(READ "${ROOT}/${r_kinds}" text)
if(NOT text MATCHES "\nfailure_kinds <- c\\(([^)]*)\\)")
  message(FATAL_ERROR "${r_kinds} has no failure_kinds <- c(...)")
endif()
string(REGEX MATCHALL "\"[^\"]*\"" kinds_in_r "${CMAKE_MATCH_1}")
string(REPLACE "\"" "" kinds_in_r "${kinds_in_r}")

list(LENGTH enumerators enumerator_count)
list(LENGTH cpp_kinds name_count)
list(LENGTH kinds_in_r r_count)
if(NOT enumerator_count EQUAL count OR NOT name_count EQUAL count)
  problem("failure kinds: ${failure} has ${enumerator_count} FailureKind enumerators, "
          "kFailureKindCount = ${count} and ${name_count} kFailureKindNames")
endif()
set(at 0)
set(most ${enumerator_count})
foreach(n ${name_count} ${r_count})
  if(n GREATER most)
    set(most ${n})
  endif()
endforeach()
while(at LESS most)
  set(enumerator "(none)")
  set(expected "(none)")
  set(in_cpp "(none)")
  set(in_r "(none)")
  if(at LESS enumerator_count)
    list(GET enumerators ${at} enumerator)
    string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" expected "${enumerator}")
    string(TOLOWER "${expected}" expected)
  endif()
  if(at LESS name_count)
    list(GET cpp_kinds ${at} in_cpp)
  endif()
  if(at LESS r_count)
    list(GET kinds_in_r ${at} in_r)
  endif()
  if(NOT expected STREQUAL in_cpp OR NOT in_cpp STREQUAL in_r)
    problem("failure kind ${at}: ${failure} FailureKind::${enumerator} "
            "(named ${expected}), kFailureKindNames \"${in_cpp}\", ${r_kinds} failure_kinds \"${in_r}\"")
  endif()
  math(EXPR at "${at} + 1")
endwhile()

if(problems)
  message(FATAL_ERROR "The copies of the shared constants differ:${problems}")
endif()
list(LENGTH tag_names tag_count)
message(STATUS "${checked} constants (${tag_count} of them tags) agree in C++, "
        "Python and the value format's document, R's copies (${r_checked}) too, "
        "and ${count} failure kinds in C++ and R")
