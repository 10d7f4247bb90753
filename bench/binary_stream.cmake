# msgpack-cxx is a peer of the binary stream benchmark when it is installed
# (Debian: libmsgpack-cxx-dev, header-only); without it those rows are left out.
find_path(KYR_MSGPACK_INCLUDE msgpack.hpp)
if(KYR_MSGPACK_INCLUDE)
  target_include_directories(bench_binary_stream SYSTEM PRIVATE ${KYR_MSGPACK_INCLUDE})
  target_compile_definitions(bench_binary_stream PRIVATE KYR_BENCH_MSGPACK=1 MSGPACK_NO_BOOST=1)
else()
  message(STATUS "bench_binary_stream: msgpack.hpp not found, its rows are left out")
endif()
