# The Debian package of the launcher: the launcher and its control tool side
# by side in a private folder, a link on the PATH, a menu entry, AppStream
# metainfo and the themed icons. `make package` builds it from build/dev.
#
# Which control tool goes in is a build setting. Releases name the maker's
# real plctl; without one the stand-in (with the stand-in server it starts)
# is bundled, and the package's version and description say so.

set(PELORIN_BUNDLED_PLCTL "" CACHE FILEPATH
    "The control tool to bundle in the package; empty bundles the development stand-in")

# The package's maintainer is the maker, reached at this address.
set(PELORIN_MAINTAINER_EMAIL "packages@pelorin.example" CACHE STRING
    "The address of the package's maintainer")
if(NOT PELORIN_MAINTAINER_EMAIL MATCHES "^[^ <>@]+@[^ <>@]+\\.[^ <>@]+$")
  message(FATAL_ERROR "PELORIN_MAINTAINER_EMAIL is not a mail address: ${PELORIN_MAINTAINER_EMAIL}")
endif()
set(PKG_MAINTAINER "${ID_PACKAGE_AUTHORS} <${PELORIN_MAINTAINER_EMAIL}>")

set(PKG_DIR lib/${ID_SHORT_NAME})
set(PKG_DOC_DIR share/doc/${ID_SHORT_NAME})
set(PKG_DESKTOP_ID ${ID_IDENTIFIER}.desktop)

install(TARGETS pelorin-desktop RUNTIME DESTINATION ${PKG_DIR})
install(TARGETS pelorin-page-events LIBRARY DESTINATION ${PKG_DIR}/web-extensions)
if(PELORIN_BUNDLED_PLCTL)
  if(NOT EXISTS ${PELORIN_BUNDLED_PLCTL} OR IS_DIRECTORY ${PELORIN_BUNDLED_PLCTL})
    message(FATAL_ERROR "PELORIN_BUNDLED_PLCTL names no file: ${PELORIN_BUNDLED_PLCTL}")
  endif()
  install(PROGRAMS ${PELORIN_BUNDLED_PLCTL} DESTINATION ${PKG_DIR} RENAME plctl)
  set(PKG_STANDIN_SUFFIX "")
  set(PKG_STANDIN_NOTE "")
  set(PKG_METAINFO_NOTE "")
  set(PKG_COPYRIGHT_TOOL_NOTE "\n\nThe bundled control tool plctl is not built from this source; this file\nstates nothing about it.")
else()
  # The stand-in plctl starts the stand-in server from its own folder.
  install(TARGETS plctl pelorin-standin-server RUNTIME DESTINATION ${PKG_DIR})
  set(PKG_STANDIN_SUFFIX "+standin")
  set(PKG_STANDIN_NOTE "The bundled control tool plctl is the development stand-in.")
  set(PKG_METAINFO_NOTE "\n    <p>${PKG_STANDIN_NOTE}</p>")
  set(PKG_COPYRIGHT_TOOL_NOTE "")
endif()

# A relative link, so the package also works unpacked into another root. The
# launcher looks for plctl beside its real executable, not beside this link.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${PKG_DIR}/${ID_SHORT_NAME}
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${ID_SHORT_NAME}\" SYMBOLIC)")

# Debian's form of the version: a semantic pre-release sorts before its
# release only after a tilde ("0.1.0-beta.2" -> "0.1.0~beta.2").
string(REGEX REPLACE "^([0-9]+\\.[0-9]+\\.[0-9]+)-" "\\1~" PKG_DEB_VERSION "${ID_PACKAGE_VERSION}")
if(PKG_DEB_VERSION MATCHES "-")
  message(FATAL_ERROR "The package version ${ID_PACKAGE_VERSION} has no Debian form without a hyphen")
endif()
string(APPEND PKG_DEB_VERSION "${PKG_STANDIN_SUFFIX}")

# The launcher gives its windows the application identifier as their class;
# the menu entry's StartupWMClass must equal it for the windows to group under
# the entry.
set(PKG_WM_CLASS ${ID_IDENTIFIER})

set(PKG_SUMMARY "Launcher for a locally hosted Pelorin server")
set(PKG_ABOUT_1 "Installs, starts, stops and upgrades a Pelorin server on this computer")
set(PKG_ABOUT_2 "through its control tool plctl, shows its progress and state in a small")
set(PKG_ABOUT_3 "window and the tray, and opens the server's dashboard.")
set(PKG_ABOUT "${PKG_ABOUT_1} ${PKG_ABOUT_2} ${PKG_ABOUT_3}")

# The metainfo's release needs a date. The version is set in config/app.json,
# so the release is dated by the last commit of that file; SOURCE_DATE_EPOCH,
# when a build sets it, wins, and outside a checkout the build's day serves.
# The changelog's entry carries the same moment in the mail form.
set(PKG_RELEASE_STAMP "")
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%cs%n%cD" -- config/app.json
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE PKG_RELEASE_STAMP
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(PKG_RELEASE_STAMP MATCHES "^([0-9-]+)\n(.+)$")
  set(PKG_RELEASE_DATE "${CMAKE_MATCH_1}")
  set(PKG_CHANGELOG_DATE "${CMAKE_MATCH_2}")
else()
  string(TIMESTAMP PKG_RELEASE_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP PKG_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
string(SUBSTRING "${PKG_RELEASE_DATE}" 0 4 PKG_RELEASE_YEAR)

configure_file(packaging/app.desktop.in ${CMAKE_BINARY_DIR}/packaging/${PKG_DESKTOP_ID} @ONLY)
configure_file(packaging/metainfo.xml.in ${CMAKE_BINARY_DIR}/packaging/${ID_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${PKG_DESKTOP_ID} DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${ID_IDENTIFIER}.metainfo.xml DESTINATION share/metainfo)
# The libraries the panel ships with (its runtime dependencies), with the
# version and licence the lock file records for each.
file(READ ${CMAKE_SOURCE_DIR}/ui/package.json PKG_UI_JSON)
file(READ ${CMAKE_SOURCE_DIR}/ui/package-lock.json PKG_UI_LOCK)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/ui/package.json ${CMAKE_SOURCE_DIR}/ui/package-lock.json)
set(PKG_PANEL_LIBRARIES "")
string(JSON dep_count LENGTH "${PKG_UI_JSON}" dependencies)
if(dep_count GREATER 0)
  math(EXPR dep_last "${dep_count} - 1")
  foreach(i RANGE ${dep_last})
    string(JSON dep MEMBER "${PKG_UI_JSON}" dependencies ${i})
    string(JSON dep_version GET "${PKG_UI_LOCK}" packages "node_modules/${dep}" version)
    string(JSON dep_licence ERROR_VARIABLE no_licence GET "${PKG_UI_LOCK}" packages "node_modules/${dep}" license)
    if(no_licence)
      set(dep_licence "no licence declared")
    endif()
    string(APPEND PKG_PANEL_LIBRARIES "\n  ${dep} ${dep_version}: ${dep_licence}")
  endforeach()
endif()

# The copyright file, and the changelog and manual page compressed as Debian
# wants them (gzip at its best, no name or time inside, so the same text
# gives the same bytes).
string(TOUPPER "${ID_SHORT_NAME}" ID_SHORT_NAME_UPPER)
string(SUBSTRING "${PKG_SUMMARY}" 0 1 first)
string(SUBSTRING "${PKG_SUMMARY}" 1 -1 rest)
string(TOLOWER "${first}" first)
set(PKG_SUMMARY_LOWER "${first}${rest}")
configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
configure_file(packaging/manpage.1.in ${CMAKE_BINARY_DIR}/packaging/${ID_SHORT_NAME}.1 @ONLY)
foreach(file changelog ${ID_SHORT_NAME}.1)
  execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/${file}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${file}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${PKG_DOC_DIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/${ID_SHORT_NAME}.1.gz DESTINATION share/man/man1)
foreach(pair 32x32.png:32x32 128x128.png:128x128 128x128@2x.png:256x256)
  string(REPLACE ":" ";" kv ${pair})
  list(GET kv 0 file)
  list(GET kv 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
          RENAME ${ID_IDENTIFIER}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ID_SHORT_NAME})
set(CPACK_PACKAGE_VERSION ${PKG_DEB_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME ${ID_SHORT_NAME})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PKG_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PKG_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PELORIN_SITE_ORIGIN}")
# The first line is the synopsis, which must not repeat the package's name;
# CPack indents the rest as the long text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${PKG_SUMMARY}\n${PKG_ABOUT_1}\n${PKG_ABOUT_2}\n${PKG_ABOUT_3}")
if(PKG_STANDIN_NOTE)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "\n.\n${PKG_STANDIN_NOTE}")
endif()
# Dependencies come from the libraries the executables link, and the HTTP
# library, which the launcher opens only when it first makes a request and so
# is invisible to that scan. 7.85 is the first to restrict protocols by name.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
