# The page files and the window icon, compiled into dedirizer_core.
# make_icons draws the 32 x 32 window icon (and, run by scripts/make-icons, the bundle icons);
# embed.cmake turns the page files and the icon's pixels into one generated source file.

add_executable(make_icons tools/make_icons.cpp)
target_compile_options(make_icons PRIVATE ${warnings})

set(generated_dir ${CMAKE_BINARY_DIR}/generated)
set(window_icon ${generated_dir}/window_icon.rgba)
set(page_files ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/main.js
    ${CMAKE_SOURCE_DIR}/ui/style.css)

add_custom_command(
  OUTPUT ${window_icon}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${generated_dir}
  COMMAND make_icons --rgba ${window_icon}
  DEPENDS make_icons
  COMMENT "Drawing the window icon"
  VERBATIM)

# The list goes to the script joined by "|", as a shell would split it at ";".
string(REPLACE ";" "|" page_file_list "${page_files}")
add_custom_command(
  OUTPUT ${generated_dir}/embedded_files.cpp
  COMMAND ${CMAKE_COMMAND} -DPAGE_FILES=${page_file_list} -DWINDOW_ICON=${window_icon}
          -DOUTPUT=${generated_dir}/embedded_files.cpp -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${page_files} ${window_icon} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Embedding the page and the window icon"
  VERBATIM)

target_sources(dedirizer_core PRIVATE ${generated_dir}/embedded_files.cpp)
