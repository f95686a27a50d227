# What `cmake --install` puts under the prefix, and the Debian package that `cpack -G DEB` makes
# of the same files:
#   bin/dedirizer                                      a link to the program
#   lib/dedirizer/dedirizer                            the program
#   lib/dedirizer/dedirizer-desktop.so                 its window module
#   share/applications/com.vorazida.dedirizer.desktop  the application menu's entry
#   share/icons/hicolor/{32x32,128x128}/apps/com.vorazida.dedirizer.png
#   share/metainfo/com.vorazida.dedirizer.metainfo.xml software centres' description
# The program loads its module from beside its own executable (the link resolved), as in the
# build folder, so both lie in a private folder of their own under lib and bin holds a relative
# link to the program: the installed tree works under any prefix, and the program never looks
# for code in a folder above its own, which may be anyone's to add to (a copy run from a folder
# in /tmp would otherwise load /tmp/lib/...).

include(GNUInstallDirs)

set(app_id com.vorazida.dedirizer)
set(program_install_dir ${CMAKE_INSTALL_LIBDIR}/dedirizer)

foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR)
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

# The package's version is the program's own, read from the one header that holds it.
file(STRINGS src/base/build_info.hpp version_line REGEX "kVersion = \"[^\"]+\"")
if(NOT version_line MATCHES "kVersion = \"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"")
  message(FATAL_ERROR "no version of the form \"X.Y.Z\" in src/base/build_info.hpp")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dedirizer)
set(CPACK_PACKAGE_VERSION_MAJOR ${CMAKE_MATCH_1})
set(CPACK_PACKAGE_VERSION_MINOR ${CMAKE_MATCH_2})
set(CPACK_PACKAGE_VERSION_PATCH ${CMAKE_MATCH_3})
set(CPACK_PACKAGE_VENDOR "Vorazida")
set(CPACK_PACKAGE_CONTACT "Vorazida")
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
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# dpkg-shlibdeps (dpkg-dev) names the packages of every library the two files link. The tray
# library is loaded at run time, where no tool can see it, and the HTTP client verifies the site
# against the system's certificates, which libcurl only recommends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1 | libappindicator3-1, ca-certificates")
include(CPack)
