# Array values and the array SQL functions (vantu_record); the structured-value instruction handlers
# (vantu_vdbe). Tests beside them.
target_sources(vantu_record PRIVATE ${CMAKE_CURRENT_LIST_DIR}/array.cpp)
vantu_tests(vantu_record_tests ${CMAKE_CURRENT_LIST_DIR}/array_test.cpp)

target_sources(vantu_vdbe PRIVATE ${CMAKE_CURRENT_LIST_DIR}/execute_structured.cpp)
vantu_tests(vantu_vdbe_tests ${CMAKE_CURRENT_LIST_DIR}/execute_structured_test.cpp)
