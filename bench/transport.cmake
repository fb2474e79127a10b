# bench_transport: the image-transfer phase of the stored OS image through the
# USB port, the factory, the device manager and the emulator backend.
add_executable(bench_transport ${CMAKE_CURRENT_LIST_DIR}/TransportBench.cpp)
target_link_libraries(bench_transport PRIVATE transfer port_usb usb_emulator resources_os_image sim
                      benchmark::benchmark wx::console)
