# JSON-mode output is read back through a standard JSON parser.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(${TEST_TARGET} PRIVATE nlohmann_json::nlohmann_json)
