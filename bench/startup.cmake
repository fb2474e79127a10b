# bench_startup: the shipped tool's start-up time and peak memory against a
# dialog with the same controls and texts made in code (controls-frame), under
# a private Xvfb.
if(VELMO_BUILD_APP)
  find_package(X11 REQUIRED)
  add_executable(controls-frame ${CMAKE_CURRENT_LIST_DIR}/ControlsFrame.cpp)
  target_link_libraries(controls-frame PRIVATE resources wx::gui)
  add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/StartupBench.cpp)
  target_link_libraries(bench_startup PRIVATE X11::X11)
  target_compile_definitions(bench_startup PRIVATE VELMO_TOOL="$<TARGET_FILE:velmo-update>"
                             VELMO_CONTROLS_FRAME="$<TARGET_FILE:controls-frame>")
  add_dependencies(bench_startup velmo-update controls-frame)
endif()
