# Records, varints, record comparison and collations (vantu_record), with their tests.
find_package(SQLite3 REQUIRED)

target_sources(vantu_record PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translate/collate.cpp)

vantu_tests(vantu_record_tests
  ${CMAKE_CURRENT_LIST_DIR}/record_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_sqlite_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compare_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../storage/sqlite3_ondisk/varint_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translate/collate_test.cpp)
if(TARGET vantu_record_tests)
  target_link_libraries(vantu_record_tests PRIVATE SQLite::SQLite3)
endif()
