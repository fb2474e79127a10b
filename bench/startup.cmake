# bench_startup: the shipped tool's start-up time and peak memory against a
# bare frame of the same size (bare-frame), under a private Xvfb.
if(VELMO_BUILD_APP)
  find_package(X11 REQUIRED)
  add_executable(bare-frame ${CMAKE_CURRENT_LIST_DIR}/BareFrame.cpp)
  target_link_libraries(bare-frame PRIVATE wx::gui)
  add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/StartupBench.cpp)
  target_link_libraries(bench_startup PRIVATE X11::X11)
  target_compile_definitions(bench_startup PRIVATE VELMO_TOOL="$<TARGET_FILE:velmo-update>"
                             VELMO_BARE_FRAME="$<TARGET_FILE:bare-frame>")
  add_dependencies(bench_startup velmo-update bare-frame)
endif()
