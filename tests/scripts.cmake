# Tests that are scripts or programs rather than GoogleTest files.

# The committed bundle icons are what tools/make_icons draws (scripts/make-icons rewrites them).
add_test(NAME ${DEDIRIZER_TEST_PREFIX}icons.match_the_drawing
         COMMAND make_icons --check ${CMAKE_SOURCE_DIR}/icons)

# The status page in Debian's Chromium (tests/page, node's test runner with playwright-core,
# installed by scripts/install-deps). The sanitizer build has nothing of its own to add here.
if(NOT DEDIRIZER_SANITIZE)
  file(GLOB page_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/page/*.test.js)
  foreach(script ${page_tests})
    get_filename_component(name ${script} NAME)
    string(REPLACE ".test.js" "" name ${name})
    add_test(NAME ${DEDIRIZER_TEST_PREFIX}page.${name}
             COMMAND node --test ${script}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/page)
    set_tests_properties(${DEDIRIZER_TEST_PREFIX}page.${name} PROPERTIES TIMEOUT 300)
  endforeach()
endif()

# The C++ files keep to .clang-format (scripts/check-format). Needs no history: a shallow
# clone is checked whole too.
if(NOT DEDIRIZER_SANITIZE)
  add_test(NAME ${DEDIRIZER_TEST_PREFIX}format.layout
           COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-format
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
