# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local
#   cd build && cpack -G DEB
#
# The client and the reference service both go to bin/: the service is a program a user
# starts by hand, with options.

install(TARGETS brenmoor brenmoor-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/brenmoor.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/src/resources/logo.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps
    RENAME brenmoor.png)

set(CPACK_PACKAGE_NAME brenmoor)
set(CPACK_PACKAGE_VENDOR "Vestrel")
set(CPACK_PACKAGE_CONTACT "Vestrel Brenmoor team <brenmoor@vestrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for the plugin register and its safety marks")
set(CPACK_PACKAGE_DESCRIPTION
    "Brenmoor lists the plugins of a shared register kept by a remote extension service \
(HTTPS, JSON), filters them by safety mark, and adds, edits and deletes entries. \
The package also holds brenmoor-service, a small reference implementation of the \
extension service that keeps the register in SQLite.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies come from dpkg-shlibdeps; these are loaded at run time, not linked:
# libcurl (opened at the first request, so shlibdeps does not see it), the platform plugins,
# Qt's Chinese texts, and the glyphs without which every label (or an emoji in a name) is boxes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4, qt6-qpa-plugins, qt6-translations-l10n, fonts-noto-cjk, fonts-noto-color-emoji")

set(CPACK_GENERATOR DEB)

include(CPack)
