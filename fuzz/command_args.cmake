# Decoding of the table commands' arguments over arbitrary JSON text. Builds only the wire layer
# (JSON reader, back-end errors, table wire types): no GTK, no WebKit.
find_package(nlohmann_json REQUIRED)
add_subdirectory(${PROJECT_SOURCE_DIR}/app/wire ${CMAKE_BINARY_DIR}/app/wire)
add_subdirectory(${PROJECT_SOURCE_DIR}/app/services ${CMAKE_BINARY_DIR}/app/services)
add_subdirectory(${PROJECT_SOURCE_DIR}/app/database ${CMAKE_BINARY_DIR}/app/database)
vantu_fuzzer(command_args_fuzz LINK veldorn_table_wire)
