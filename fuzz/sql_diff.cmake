# Generated SQL statements through our engine and libsqlite3, compared row for row. Builds the
# embedding interface and the differential runner's engine wrapper on top of the engine.
find_package(SQLite3 REQUIRED)
if(NOT TARGET vantu_sdk)
  add_subdirectory(${PROJECT_SOURCE_DIR}/sdk ${CMAKE_BINARY_DIR}/sdk)
endif()
vantu_fuzzer(sql_diff_fuzz LINK vantu_sdk SQLite::SQLite3 fmt::fmt)
target_sources(sql_diff_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests/differential/engines.cpp)
