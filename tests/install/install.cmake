# The installed program: `cmake --install` into a temporary prefix, its desktop entry and
# metadata validated, its pass and its window run from there, and the Debian package that
# `cpack -G DEB` makes of it. Needs the desktop build, like the desktop tests, and never runs in
# the sanitizer build.
if(TARGET dedirizer_desktop AND NOT DEDIRIZER_SANITIZE)
  add_test(NAME ${DEDIRIZER_TEST_PREFIX}install.desktop_program
           COMMAND ${desktop_run} ${CMAKE_SOURCE_DIR}/tests/install/install.test.mjs
                   ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR}/examples/sample-install)
  set_tests_properties(${DEDIRIZER_TEST_PREFIX}install.desktop_program PROPERTIES TIMEOUT 300
                       RESOURCE_LOCK desktop_session)
endif()
