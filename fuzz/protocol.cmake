# fuzz_receive: arbitrary transfers into Receive of a port with the control,
# image-transfer and display endpoints registered (the display one being the
# display client in each of its waiting states).
add_executable(fuzz_receive ${CMAKE_CURRENT_LIST_DIR}/ReceiveFuzz.cpp)
target_link_libraries(fuzz_receive PRIVATE protocol_ctrl protocol_it protocol_ui port wx::console)
target_link_options(fuzz_receive PRIVATE -fsanitize=fuzzer)
# fuzz_update: the update engine, the image-transfer client and the display
# client through the loopback port and the emulated instrument, driven by
# fuzzed steps, with the invariants of a sound update checked.
add_executable(fuzz_update ${CMAKE_CURRENT_LIST_DIR}/UpdateFuzz.cpp)
target_link_libraries(fuzz_update PRIVATE update transfer sim image_tool wx::console)
target_link_options(fuzz_update PRIVATE -fsanitize=fuzzer)
# fuzz_identity: the device manager's identity query on the emulator backend,
# with fuzzed identities and fuzzed answers to its control transfers.
add_executable(fuzz_identity ${CMAKE_CURRENT_LIST_DIR}/IdentityFuzz.cpp)
target_link_libraries(fuzz_identity PRIVATE usb usb_emulator wx::console)
target_link_options(fuzz_identity PRIVATE -fsanitize=fuzzer)
