# fuzz_catalogue: arbitrary bytes as a message catalogue, and catalogues of
# arbitrary formats against arbitrary texts.
add_executable(fuzz_catalogue ${CMAKE_CURRENT_LIST_DIR}/CatalogueFuzz.cpp)
target_link_libraries(fuzz_catalogue PRIVATE i18n)
target_link_options(fuzz_catalogue PRIVATE -fsanitize=fuzzer)
