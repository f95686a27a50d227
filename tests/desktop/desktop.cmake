# The desktop tests: the real program under Xvfb and a session bus of its own, driven from node
# scripts with xdotool and WebKit's WebDriver. Only where the shell is built, and never in the
# sanitizer build.
if(TARGET dedirizer_shell AND NOT DEDIRIZER_SANITIZE)
  pkg_check_modules(DESKTOP_TEST_X11 REQUIRED IMPORTED_TARGET x11)
  # The helpers that own bus names or play the tray host speak D-Bus through GIO.
  pkg_check_modules(DESKTOP_TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(close_window tests/desktop/close_window.cpp)
  target_compile_options(close_window PRIVATE ${warnings})
  target_link_libraries(close_window PRIVATE PkgConfig::DESKTOP_TEST_X11)

  add_executable(hold_bus_name tests/desktop/hold_bus_name.cpp)
  target_compile_options(hold_bus_name PRIVATE ${warnings})
  target_link_libraries(hold_bus_name PRIVATE PkgConfig::DESKTOP_TEST_GIO)

  add_executable(tray_host tests/desktop/tray_host.cpp)
  target_compile_options(tray_host PRIVATE ${warnings})
  target_link_libraries(tray_host PRIVATE PkgConfig::DESKTOP_TEST_GIO)

  set(desktop_dir ${CMAKE_SOURCE_DIR}/tests/desktop)
  # -noreset: by default the server resets whenever its last client leaves, and a program that
  # connects during the reset cannot open the display; the tests start and stop many clients.
  set(desktop_run xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- node)
  set(desktop_tests
      "window|${desktop_dir}/window.test.mjs|$<TARGET_FILE:dedirizer>|$<TARGET_FILE:close_window>"
      "autostart|${desktop_dir}/autostart.test.mjs|$<TARGET_FILE:dedirizer>"
      "start|${desktop_dir}/start.test.mjs|$<TARGET_FILE:dedirizer>|$<TARGET_FILE:hold_bus_name>"
      "page|${desktop_dir}/page.test.mjs|$<TARGET_FILE:dedirizer>|$<TARGET_FILE:close_window>"
      "status|${desktop_dir}/status.test.mjs|$<TARGET_FILE:dedirizer>|${CMAKE_BINARY_DIR}/desktop-window.png"
      "look|${desktop_dir}/look.test.mjs|$<TARGET_FILE:dedirizer>"
      "home|${desktop_dir}/home.test.mjs|$<TARGET_FILE:dedirizer>"
      "keys|${desktop_dir}/keys.test.mjs|$<TARGET_FILE:dedirizer>"
      "unread|${desktop_dir}/unread.test.mjs|$<TARGET_FILE:dedirizer>"
      "tray|${desktop_dir}/tray.test.mjs|$<TARGET_FILE:dedirizer>|$<TARGET_FILE:tray_host>")
  foreach(entry ${desktop_tests})
    string(REPLACE "|" ";" parts "${entry}")
    list(POP_FRONT parts name)
    add_test(NAME ${DEDIRIZER_TEST_PREFIX}desktop.${name} COMMAND ${desktop_run} ${parts})
    # Each starts a whole desktop session and a web engine: keep them from crowding each other.
    set_tests_properties(${DEDIRIZER_TEST_PREFIX}desktop.${name} PROPERTIES TIMEOUT 120
                         RESOURCE_LOCK desktop_session)
  endforeach()
  # Four starts of the program, each waiting for the window to settle after every key.
  set_tests_properties(${DEDIRIZER_TEST_PREFIX}desktop.keys PROPERTIES TIMEOUT 300)
endif()
