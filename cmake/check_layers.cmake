# The layer rules of the desktop program, checked over the sources (run by ctest as
#   cmake -DSOURCE_DIR=<repository> -P cmake/check_layers.cmake):
#   1. The back end (app/) reaches the engine only through the embedding interface: no file under
#      app/ includes a header under engine/, except the test files listed below, which
#      build database fixtures the interface cannot make.
#   2. The web-view shell layer (app/shell/) is generic: its files include nothing of app/ outside
#      app/shell/.
# Every break is listed with its file and line; any break fails.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not set")
endif()

# Test files that build fixtures through the engine directly.
set(fixture_builders app/sessions/test_support.cpp)

set(breaks "")
file(GLOB_RECURSE app_files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/app/*.cpp ${SOURCE_DIR}/app/*.hpp ${SOURCE_DIR}/app/*.h)
foreach(f ${app_files})
  file(STRINGS ${SOURCE_DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
    if(header MATCHES "^engine/" AND NOT f IN_LIST fixture_builders)
      list(APPEND breaks "${f}: includes ${header}: the back end reaches the engine only through sdk/")
    endif()
    if(f MATCHES "^app/shell/" AND header MATCHES "^app/" AND NOT header MATCHES "^app/shell/")
      list(APPEND breaks "${f}: includes ${header}: the shell layer includes nothing of app/ outside app/shell/")
    endif()
  endforeach()
endforeach()

if(breaks)
  list(JOIN breaks "\n  " text)
  message(FATAL_ERROR "Layer rules broken:\n  ${text}")
endif()
message(STATUS "Layer rules hold (${SOURCE_DIR}/app)")
