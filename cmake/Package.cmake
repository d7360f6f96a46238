# `cpack` in a configured build makes the Debian package of what the install
# rules name.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tileviewer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tileviewer developers <dev@tileviewer.invalid>")
# The changelog's latest entry is signed by the maintainer (data/CMakeLists.txt).
if(NOT TILEVIEWER_CHANGELOG_SIGNER STREQUAL CPACK_PACKAGE_CONTACT)
  message(FATAL_ERROR "data/changelog is signed by \"${TILEVIEWER_CHANGELOG_SIGNER}\", "
                      "the package's maintainer is \"${CPACK_PACKAGE_CONTACT}\"")
endif()
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TILEVIEWER_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "map tile viewer with an offline cache")
set(CPACK_PACKAGE_DESCRIPTION
  "A desktop viewer for the slippy-map tiles of GSI (Japan), OpenStreetMap and\n\
OpenTopoMap. Every tile fetched is kept in a cache on disk, so visited or\n\
bulk-downloaded areas stay viewable offline.\n\
.\n\
The cache (~/.local/share/tileviewer) and the settings\n\
(~/.config/tileviewer) belong to each user and stay when the package is\n\
removed; the cache dialog (Ctrl+K) shows and clears the cache.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# strip leaves the compilers' names in .comment; dh_strip takes the section
# out too. Install rules run in the order written, so this is after the
# program's.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tileviewer\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Depends comes from the libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked, but the window text is Japanese and the tiles come over HTTPS;
# Qt's own translations give its standard buttons and file dialogs the same language.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-ipafont-gothic | fonts-noto-cjk, ca-certificates, qt6-translations-l10n")

include(CPack)
