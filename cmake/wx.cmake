# wxWidgets as INTERFACE targets of our own (CMake 3.25 ships no imported
# target for it):
#   wx::base     events, timers and strings, for the libraries; neutral about
#                the GUI, so the same objects link into the window and into
#                headless programs;
#   wx::console  wx::base for a headless program's own sources (its event loop
#                is the console loop: wxUSE_GUI=0);
#   wx::gui      the window, the layout loader and the image handlers.
# The Windows build takes the static wxMSW of scripts/windows-deps.sh, through
# its wx-config.
if(WIN32 AND VELMO_MINGW_PREFIX)
  set(wxWidgets_CONFIG_EXECUTABLE ${VELMO_MINGW_PREFIX}/bin/wx-config CACHE FILEPATH "" FORCE)
endif()
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base)
# wx-config makes every program a window program; which programs are (WIN32
# executables) and which are console programs is this build's choice.
if(WIN32)
  list(REMOVE_ITEM wxWidgets_LIBRARIES -mwindows -Wl,--subsystem,windows)
endif()
add_library(wx_base INTERFACE)
target_include_directories(wx_base SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(wx_base INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(wx_base INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(wx_base INTERFACE ${wxWidgets_LIBRARIES})
add_library(wx::base ALIAS wx_base)
add_library(wx_console INTERFACE)
target_link_libraries(wx_console INTERFACE wx_base)
target_compile_definitions(wx_console INTERFACE wxUSE_GUI=0)
add_library(wx::console ALIAS wx_console)

if(VELMO_BUILD_APP)
  unset(wxWidgets_FOUND)
  unset(wxWidgets_LIBRARIES)
  unset(wxWidgets_INCLUDE_DIRS)
  unset(wxWidgets_DEFINITIONS)
  unset(wxWidgets_CXX_FLAGS)
  if(WIN32)
    # wxMSW is built without the HTML library, which the layout does not use;
    # static libraries name the XML library that the layout loader needs.
    find_package(wxWidgets 3.2 REQUIRED COMPONENTS xrc xml core base)
    list(REMOVE_ITEM wxWidgets_LIBRARIES -mwindows -Wl,--subsystem,windows)
  else()
    find_package(wxWidgets 3.2 REQUIRED COMPONENTS xrc html core base)
  endif()
  add_library(wx_gui INTERFACE)
  target_include_directories(wx_gui SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(wx_gui INTERFACE ${wxWidgets_DEFINITIONS})
  target_compile_options(wx_gui INTERFACE ${wxWidgets_CXX_FLAGS})
  target_link_libraries(wx_gui INTERFACE ${wxWidgets_LIBRARIES})
  add_library(wx::gui ALIAS wx_gui)
endif()
