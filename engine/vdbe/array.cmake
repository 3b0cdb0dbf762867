# Array values and the array SQL functions (vantu_record), with their tests.
target_sources(vantu_record PRIVATE ${CMAKE_CURRENT_LIST_DIR}/array.cpp)
vantu_tests(vantu_record_tests ${CMAKE_CURRENT_LIST_DIR}/array_test.cpp)
