# What `cmake --install` puts under the prefix, and the Debian package that `cpack -G DEB` makes
# of the same files:
#   bin/dedirizer                                      a link to the program
#   libexec/dedirizer/dedirizer                        the program
#   libexec/dedirizer/dedirizer-desktop.so             its window module
#   share/applications/com.vorazida.dedirizer.desktop  the application menu's entry
#   share/icons/hicolor/{32x32,128x128}/apps/com.vorazida.dedirizer.png
#   share/metainfo/com.vorazida.dedirizer.metainfo.xml software centres' description
#   share/man/man1/dedirizer.1.gz                      the manual page
#   share/doc/dedirizer/{copyright,changelog.gz}       what Debian asks of every package
# The program loads its module from beside its own executable (the link resolved), as in the
# build folder, so both lie in a private folder of their own and bin holds a relative link to
# the program: the installed tree works under any prefix, and the program never looks for code
# in a folder above its own, which may be anyone's to add to (a copy run from a folder in /tmp
# would otherwise load /tmp/lib/...). That folder is under libexec, where Debian wants programs
# that are not run by name; under lib, CPack would also take the module for a library on the
# linker's path and make the package run ldconfig when it is installed and removed.
include(GNUInstallDirs)

set(app_id com.vorazida.dedirizer)
set(program_install_dir ${CMAKE_INSTALL_LIBEXECDIR}/dedirizer)

foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBEXECDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the prefix for the link in bin to hold, "
                        "not ${${dir}}")
  endif()
endforeach()
install(TARGETS dedirizer RUNTIME DESTINATION ${program_install_dir})
file(RELATIVE_PATH program_from_bin /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${program_install_dir}/dedirizer)
set(program_link ${CMAKE_BINARY_DIR}/install/dedirizer)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
file(CREATE_LINK ${program_from_bin} ${program_link} SYMBOLIC)
install(FILES ${program_link} DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TARGET dedirizer_desktop)
  install(TARGETS dedirizer_desktop LIBRARY DESTINATION ${program_install_dir})

  # A build without the window has nothing to show in the application menu.
  install(FILES data/${app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES data/${app_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 32x32 128x128)
    install(FILES icons/${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
            RENAME ${app_id}.png)
  endforeach()
endif()

# The package's version is the program's own, read from the one header that holds it (and read
# again when it changes).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS src/base/build_info.hpp)
file(STRINGS src/base/build_info.hpp version_line REGEX "kVersion = \"[^\"]+\"")
if(NOT version_line MATCHES "kVersion = \"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"")
  message(FATAL_ERROR "no version of the form \"X.Y.Z\" in src/base/build_info.hpp")
endif()
set(version_parts ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
list(JOIN version_parts . version)

# The manual page, the copyright file and the changelog go with every build, the window or not.
# A Debian changelog is written by hand, one entry per release; its newest entry must be this
# version's, and its date is the manual page's.
file(STRINGS data/changelog changelog_lines)
list(GET changelog_lines 0 changelog_top)
if(NOT changelog_top MATCHES "^dedirizer \\(([^)]+)\\) ")
  message(FATAL_ERROR "data/changelog does not begin with an entry \"dedirizer (<version>) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL version)
  message(FATAL_ERROR "the newest entry of data/changelog is for ${CMAKE_MATCH_1}, the program is "
                      "${version}: add an entry for ${version}")
endif()
foreach(line ${changelog_lines})
  if(line MATCHES "^ -- .*>  [A-Z][a-z][a-z], ([0-9]+ [A-Z][a-z][a-z] [0-9]+) ")
    set(man_date ${CMAKE_MATCH_1})
    break()
  endif()
endforeach()
if(NOT man_date)
  message(FATAL_ERROR "the newest entry of data/changelog has no \" -- name <address>  date\" line")
endif()
configure_file(data/dedirizer.1.in ${CMAKE_BINARY_DIR}/install/dedirizer.1 @ONLY)
configure_file(data/changelog ${CMAKE_BINARY_DIR}/install/changelog COPYONLY)

# Debian wants both compressed at the highest level and without a name or time stamp in the
# gzip header (-n), so that the same sources give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(compressed_docs)
foreach(doc dedirizer.1 changelog)
  set(doc_file ${CMAKE_BINARY_DIR}/install/${doc})
  add_custom_command(OUTPUT ${doc_file}.gz
                     COMMAND ${GZIP_PROGRAM} -9 -n -c ${doc_file} > ${doc_file}.gz
                     DEPENDS ${doc_file} VERBATIM)
  list(APPEND compressed_docs ${doc_file}.gz)
endforeach()
add_custom_target(dedirizer_docs ALL DEPENDS ${compressed_docs})
install(FILES ${CMAKE_BINARY_DIR}/install/dedirizer.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES data/copyright ${CMAKE_BINARY_DIR}/install/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dedirizer)
list(GET version_parts 0 CPACK_PACKAGE_VERSION_MAJOR)
list(GET version_parts 1 CPACK_PACKAGE_VERSION_MINOR)
list(GET version_parts 2 CPACK_PACKAGE_VERSION_PATCH)
set(CPACK_PACKAGE_VENDOR "Vorazida")
# Debian's Maintainer field: a name and an address.
set(CPACK_PACKAGE_CONTACT "Vorazida Dedirizer maintainers <dedirizer@vorazida.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Upload what the VoviredaZazode addon recorded in World of Warcraft")
set(CPACK_PACKAGE_DESCRIPTION [=[
A desktop companion for players who run the addon VoviredaZazode. It finds
the game under Wine, Steam Proton, Bottles or Faugus, reads what the addon
recorded and uploads it to the site, in a small window with a tray icon or
as a command-line pass.]=])
set(CPACK_PACKAGE_HOMEPAGE_URL "https://vorazida.com")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Not "games": that section is for the games themselves, installed under /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps (dpkg-dev) names the packages of every library the two files link. The tray
# library is loaded at run time, where no tool can see it, and the HTTP client verifies the site
# against the system's certificates, which libcurl only recommends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1 | libappindicator3-1, ca-certificates")
include(CPack)
