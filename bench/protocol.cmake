# bench_protocol: checksums, and encoding and receiving a full-size image data
# frame.
add_executable(bench_protocol ${CMAKE_CURRENT_LIST_DIR}/ProtocolBench.cpp)
target_link_libraries(bench_protocol PRIVATE protocol_it port benchmark::benchmark benchmark::benchmark_main)
# zlib's crc32 is the yardstick the frame CRC is raced against.
find_package(ZLIB REQUIRED)
target_link_libraries(bench_protocol PRIVATE ZLIB::ZLIB)
