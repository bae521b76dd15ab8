# Fails when a file under src decides by an error's text: an error's `.text()` or `.message`
# compared with ==, != or searched with find, rfind, starts_with, ends_with, contains or
# compare. Such a decision breaks silently once the text is reworded; the producer gives the
# error a reason (ErrorReason) or a code and the caller reads that.
#
# A peer whose errors carry no code of their own (the agent's texts, SQLite's) is read in one
# named classifier function per peer, declared below; a comparison anywhere else in that file
# still fails. A function is the last definition that starts in the first column above the line.
#   cmake -DSOURCE_DIR=<repo> -P check-error-texts.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/report.cmake)

# file (relative to src): the classifier function allowed to read its peer's texts
set(_classifiers
  "acp/worker/support.cpp: agent_session_gone"               # the installed agent's JSON-RPC errors
  "services/endpoints/session_selection.cpp: read_live_switch_refusal"  # the agent's refusal of a model switch
  "services/db/schema.cpp: sqlite_duplicate_column")         # SQLite's message for a column already there

set(_read "(\\.|->)(text\\(\\)|message)")
set(_compare_after "${_read} *(==|!=)")
set(_compare_before "(==|!=) *[A-Za-z_0-9:.()*>-]*${_read}([^A-Za-z_0-9.(]|$)")
set(_search "${_read} *\\. *(find|rfind|starts_with|ends_with|contains|compare) *\\(")

set(_bad "")
file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
list(SORT _files)
foreach(_file IN LISTS _files)
  set(_allowed "")
  foreach(_entry IN LISTS _classifiers)
    string(REGEX MATCH "^([^:]+): *(.+)$" _m "${_entry}")
    if(CMAKE_MATCH_1 STREQUAL _file)
      set(_allowed "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  file(READ ${SOURCE_DIR}/src/${_file} _text)
  # One list element a line: the characters CMake reads inside a list (";", brackets, a
  # trailing backslash) are replaced first.
  string(REPLACE ";" " " _text "${_text}")
  string(REPLACE "\\" "/" _text "${_text}")
  string(REPLACE "[" "<" _text "${_text}")
  string(REPLACE "]" ">" _text "${_text}")
  string(REPLACE "\n" ";" _lines "${_text}")
  set(_n 0)
  set(_function "")
  foreach(_line IN LISTS _lines)
    math(EXPR _n "${_n} + 1")
    if(_line MATCHES "^[A-Za-z_]" AND NOT _line MATCHES "^(namespace|using|template|struct|class|enum|union|typedef) "
       AND _line MATCHES "([A-Za-z_][A-Za-z_0-9]*) *\\(")
      set(_function "${CMAKE_MATCH_1}")
    endif()
    string(REGEX REPLACE "//.*$" "" _code "${_line}")
    if(NOT _code MATCHES "${_compare_after}" AND NOT _code MATCHES "${_compare_before}"
       AND NOT _code MATCHES "${_search}")
      continue()
    endif()
    if(_allowed AND _function STREQUAL _allowed)
      continue()
    endif()
    string(STRIP "${_code}" _code)
    string(APPEND _bad "  src/${_file}:${_n}: ${_code}\n")
  endforeach()
endforeach()

list(LENGTH _files _count)
layers_report("An error's text decides what the code does (read its reason or code instead):" "${_bad}"
              "${_count} files, no decision by an error's text")
