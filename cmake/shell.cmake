# The desktop window shell over GTK 3 and WebKitGTK 4.1: the only code that includes their
# headers. Left out of the sanitizer and fuzz builds (DEDIRIZER_DESKTOP=OFF).
if(DEDIRIZER_DESKTOP AND NOT DEDIRIZER_FUZZ)
  pkg_check_modules(SHELL_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  file(GLOB shell_sources CONFIGURE_DEPENDS src/shell/*.cpp)
  add_library(dedirizer_shell STATIC ${shell_sources})
  target_compile_options(dedirizer_shell PRIVATE ${warnings})
  target_link_libraries(dedirizer_shell PUBLIC dedirizer_core PkgConfig::SHELL_DEPS Threads::Threads
                        ${CMAKE_DL_LIBS})
endif()
