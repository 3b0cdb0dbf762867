# Affinity of type names and values (vantu_base).
target_sources(vantu_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/affinity.cpp)
vantu_tests(vantu_base_tests ${CMAKE_CURRENT_LIST_DIR}/affinity_test.cpp)
