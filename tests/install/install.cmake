# The installed program: `cmake --install` into a temporary prefix, its desktop entry and
# metadata validated, its manual page rendered, its pass and its window run from there, and the
# Debian package that `cpack -G DEB` makes of it, checked by lintian. Needs the desktop build,
# like the desktop tests, and never runs in the sanitizer build.
# desktop_run, the session that the desktop tests run in, comes from tests/desktop/desktop.cmake.
if(TARGET dedirizer_desktop AND NOT DEDIRIZER_SANITIZE)
  find_program(LINTIAN_PROGRAM lintian)
  require_test_package(LINTIAN_PROGRAM "lintian")
  find_program(MAN_PROGRAM man)
  require_test_package(MAN_PROGRAM "man (man-db)")
  set(name ${DEDIRIZER_TEST_PREFIX}install.runs_from_a_prefix_and_packs_as_a_deb)
  add_test(NAME ${name}
           COMMAND ${desktop_run} ${CMAKE_SOURCE_DIR}/tests/install/install.test.mjs
                   ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR}/examples/sample-install)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 RESOURCE_LOCK desktop_session)
endif()
