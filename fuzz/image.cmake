# fuzz_image: arbitrary bytes as an OS image container (the start-up check and
# the image tool's report) and as a BIN-file on their own.
add_executable(fuzz_image ${CMAKE_CURRENT_LIST_DIR}/ImageFuzz.cpp)
target_link_libraries(fuzz_image PRIVATE update image_tool)
target_link_options(fuzz_image PRIVATE -fsanitize=fuzzer)
# fuzz_description: arbitrary text as a description for velmo-image build.
add_executable(fuzz_description ${CMAKE_CURRENT_LIST_DIR}/DescriptionFuzz.cpp)
target_link_libraries(fuzz_description PRIVATE image_tool)
target_link_options(fuzz_description PRIVATE -fsanitize=fuzzer)
