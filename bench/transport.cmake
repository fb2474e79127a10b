# bench_transport: the image-transfer phase of the stored OS image through the
# USB port, the factory, the device manager and the emulator backend.
if(TARGET transfer AND TARGET usb_emulator AND TARGET port_usb AND TARGET resources_os_image)
  add_executable(bench_transport ${CMAKE_CURRENT_LIST_DIR}/TransportBench.cpp)
  target_link_libraries(bench_transport PRIVATE transfer port_usb usb_emulator resources_os_image
                        benchmark::benchmark wx::console)
endif()
