# Peers of the JSON benchmark (Debian: nlohmann-json3-dev, rapidjson-dev,
# libsimdjson-dev); all three are needed.
find_package(nlohmann_json 3 REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(simdjson REQUIRED)
target_include_directories(bench_json SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
target_link_libraries(bench_json PRIVATE nlohmann_json::nlohmann_json simdjson::simdjson)
