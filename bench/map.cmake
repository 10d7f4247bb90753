# The map benchmark compares the hash map with abseil's flat hash map.
find_package(absl REQUIRED)
target_link_libraries(bench_map PRIVATE absl::flat_hash_map absl::hash)
