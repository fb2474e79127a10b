# bench_e2e: a whole update of the stored OS image through the tool's real USB
# path (engine, port, device manager, libusb backend) against the instrument
# emulator on the emulated USB bus, its transfer phase alone, and the CPU time
# of an idle connected tool. Starts itself under velmo-usb-bus.
add_executable(bench_e2e ${CMAKE_CURRENT_LIST_DIR}/E2EBench.cpp ${PROJECT_SOURCE_DIR}/tests/support/EventPump.cpp)
target_link_libraries(bench_e2e PRIVATE update port_usb usb usb_libusb usb_bus_control sim resources_os_image
                      benchmark::benchmark wx::console)
target_compile_definitions(bench_e2e PRIVATE VELMO_USB_BUS="$<TARGET_FILE:velmo-usb-bus>")
add_dependencies(bench_e2e velmo-usb-bus)
