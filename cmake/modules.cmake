# Helpers that keep each area's build file small.
#
# A module is a static library (position independent, folded whole into the shared engine library): its sources are added by the CMakeLists.txt of each directory that
# belongs to it (target_sources), so parallel work on different directories never edits the same file.
# A module's test binary links only the modules it needs, so a module builds and tests
# without the rest of the engine.

include_directories(${PROJECT_SOURCE_DIR})

# Test binaries are built when GoogleTest is there (the program alone does not need it);
# -DVANTU_TESTS=ON makes a missing GoogleTest an error.
if(NOT VANTU_FUZZ)
  find_package(GTest QUIET)
  option(VANTU_TESTS "Build the test binaries (needs GoogleTest)" ${GTest_FOUND})
  if(VANTU_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()

# vantu_module(NAME [DEPS lib...])
function(vantu_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC)
  target_link_libraries(${name} PUBLIC fmt::fmt Threads::Threads ${M_DEPS})
  # A section per function, so that the programs' links can lay the code out (cmake/code_order.cmake).
  target_compile_options(${name} PRIVATE -ffunction-sections)
  if(VANTU_FUZZ)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# vantu_test_binary(NAME LINK lib...): one test binary, one ctest entry.
function(vantu_test_binary name)
  cmake_parse_arguments(T "" "" "LINK" ${ARGN})
  if(VANTU_FUZZ OR NOT VANTU_TESTS)
    return()
  endif()
  add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/support/skip_exit.cpp)
  target_link_libraries(${name} PRIVATE ${T_LINK} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE VANTU_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
                                             VANTU_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "VANTU_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared"
                                           SKIP_RETURN_CODE 77)
endfunction()

# vantu_split_tests(BINARY NAME FILTER): the tests of BINARY matched by the gtest FILTER run as their own
# ctest entry NAME (so that entry is reported skipped when all of them skip), and BINARY's own entry
# leaves them out.
function(vantu_split_tests binary name filter)
  if(NOT TARGET ${binary})
    return()
  endif()
  add_test(NAME ${name} COMMAND ${binary} --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "VANTU_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared"
                                          SKIP_RETURN_CODE 77)
  set_property(TEST ${binary} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${filter}")
endfunction()

# vantu_tests(BINARY source...): add test sources to a test binary, if tests are being built.
function(vantu_tests binary)
  if(TARGET ${binary})
    target_sources(${binary} PRIVATE ${ARGN})
  endif()
endfunction()

# Targets may be declared before any directory has added sources to them; give such a target one
# empty source so that the build generates (called once, at the end of the top-level file).
function(vantu_fill_empty)
  foreach(t ${ARGN})
    if(TARGET ${t})
      get_target_property(srcs ${t} SOURCES)
      if(NOT srcs)
        set(f ${CMAKE_BINARY_DIR}/empty/${t}.cpp)
        file(WRITE ${f} "// ${t} has no sources yet.\n")
        target_sources(${t} PRIVATE ${f})
      endif()
    endif()
  endforeach()
endfunction()

# add_subdirectory for each listed directory that has a build file.
function(vantu_subdirs)
  foreach(d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
