# fuzz_receive: arbitrary transfers into Receive of a port with the control,
# image-transfer and display endpoints registered (the display one being the
# display client in each of its waiting states).
add_executable(fuzz_receive ${CMAKE_CURRENT_LIST_DIR}/ReceiveFuzz.cpp)
target_link_libraries(fuzz_receive PRIVATE protocol_ctrl protocol_it protocol_ui port wx::console)
target_link_options(fuzz_receive PRIVATE -fsanitize=fuzzer)
