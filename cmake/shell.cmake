# The desktop window shell over GTK 3 and WebKitGTK 4.1: the only code that includes their
# headers. Left out of the sanitizer and fuzz builds (DEDIRIZER_DESKTOP=OFF).
#
# The program loads the shell as a module of its own (dedirizer-desktop.so beside the
# executable) only when it starts the desktop program, so the command-line pass never maps
# the GTK and WebKit libraries: they cost it about 45 MB and a third of a second at each start.
if(DEDIRIZER_DESKTOP AND NOT DEDIRIZER_FUZZ)
  pkg_check_modules(SHELL_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  file(GLOB shell_sources CONFIGURE_DEPENDS src/shell/*.cpp)
  list(FILTER shell_sources EXCLUDE REGEX "/src/shell/module\\.cpp$")
  add_library(dedirizer_shell STATIC ${shell_sources})
  target_compile_options(dedirizer_shell PRIVATE ${warnings})
  target_link_libraries(dedirizer_shell PUBLIC dedirizer_core PkgConfig::SHELL_DEPS Threads::Threads
                        ${CMAKE_DL_LIBS})
  set_target_properties(dedirizer_core dedirizer_shell PROPERTIES POSITION_INDEPENDENT_CODE ON)

  # The script the shell injects into its page is a file of its own, compiled in as the page's
  # files are; bridge.cpp fills in its placeholders.
  set(bridge_script ${CMAKE_SOURCE_DIR}/src/shell/bridge.js)
  set(bridge_script_source ${CMAKE_BINARY_DIR}/generated/bridge_script.cpp)
  add_custom_command(
    OUTPUT ${bridge_script_source}
    COMMAND ${CMAKE_COMMAND} -DBRIDGE_SCRIPT=${bridge_script} -DOUTPUT=${bridge_script_source}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${bridge_script} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding the page's script bridge"
    VERBATIM)
  target_sources(dedirizer_shell PRIVATE ${bridge_script_source})

  add_library(dedirizer_desktop MODULE src/shell/module.cpp)
  target_compile_options(dedirizer_desktop PRIVATE ${warnings})
  target_link_libraries(dedirizer_desktop PRIVATE dedirizer_shell)
  # Only the entry point is exported; the module's own copy of the core stays its own.
  target_link_options(dedirizer_desktop PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic
                      -Wl,--no-undefined)
  set_target_properties(dedirizer_desktop PROPERTIES PREFIX "" OUTPUT_NAME dedirizer-desktop
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
