# Media format detection and image header reading over arbitrary bytes. Compiles the two sources
# directly: they need only the wire headers, no library of the back end.
find_package(nlohmann_json REQUIRED)
vantu_fuzzer(media_header_fuzz LINK nlohmann_json::nlohmann_json fmt::fmt)
target_sources(media_header_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/app/media/format.cpp
                                         ${PROJECT_SOURCE_DIR}/app/media/image_header.cpp)
