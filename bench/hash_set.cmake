# The hash set benchmark compares with abseil's flat hash set.
find_package(absl REQUIRED)
target_link_libraries(bench_hash_set PRIVATE absl::flat_hash_set absl::hash)
