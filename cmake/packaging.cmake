# What `cmake --install` lays out (the program, its desktop shell, the desktop entry and the icons)
# and the Debian package and RPM that CPack makes of it (`scripts/package`).
set(VELNOR_PACKAGE_MAINTAINER "Velnor maintainers <maintainers@${VELNOR_BRAND_DOMAIN}>" CACHE STRING
    "The packages' maintainer, as \"Name <address>\"")
set(VELNOR_PACKAGE_DESCRIPTION "Kestrune Gateway Switch — one-click toggle Codex tools to the enterprise gateway")

install(TARGETS velnor RUNTIME DESTINATION bin)
# Beside the program's own lib directory, where it looks for it; a module, so not executable.
install(TARGETS velnor_desktop_module LIBRARY DESTINATION lib/velnor
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES app/linux/com.velnor.app.desktop DESTINATION share/applications)
foreach(icon IN ITEMS "32x32|32x32" "48x48|48x48" "128x128|128x128" "128x128@2x|256x256")
    string(REPLACE "|" ";" icon ${icon})
    list(GET icon 0 file)
    list(GET icon 1 size)
    install(FILES app/icons/${file}.png DESTINATION share/icons/hicolor/${size}/apps RENAME com.velnor.app.png)
endforeach()
install(FILES app/icons/velnor-tray-symbolic.svg DESTINATION share/icons/hicolor/symbolic/apps
        RENAME com.velnor.app-symbolic.svg)
configure_file(app/linux/copyright.in ${CMAKE_BINARY_DIR}/generated/copyright @ONLY)
# Debian's form of a native package's changelog: gzip at its best, without a time stamp.
configure_file(app/linux/changelog.in ${CMAKE_BINARY_DIR}/generated/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/generated/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/generated/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/generated/copyright ${CMAKE_BINARY_DIR}/generated/changelog.gz
        DESTINATION share/doc/kestrune-switch)
configure_file(app/linux/velnor.1.in ${CMAKE_BINARY_DIR}/generated/velnor.1 @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/generated/velnor.1
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/generated/velnor.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/generated/velnor.1.gz DESTINATION share/man/man1)

set(CPACK_PACKAGE_NAME kestrune-switch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${VELNOR_PACKAGE_DESCRIPTION})
# Lines of at most 80 characters, as Debian's control files want them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "A tray application that switches the Codex CLI and Claude Code onto the\n"
    "Kestrune enterprise gateway with one click each, and back, keeping the user's\n"
    "own settings. It runs a local proxy on 127.0.0.1:18737 that adds the gateway\n"
    "key, keeps the keys and shows usage.")
set(CPACK_PACKAGE_CONTACT ${VELNOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR ${VELNOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB RPM)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELNOR_PACKAGE_MAINTAINER})
# libcurl and OpenSSL only recommend a CA store, and without one no HTTPS request succeeds; a CJK
# font, or the Chinese texts draw as boxes; the Latin face the page names first (fontconfig brings
# it only as its first choice of several); curl, which downloads the Claude Code installer (the
# rest of the program works without it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk, fonts-dejavu-core, curl")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VELNOR_BRAND_DOMAIN}/")
# The libraries' packages, from dpkg-shlibdeps (cmake/cpack_project.cmake), of these files: CPack's
# own run of it would also call ldconfig from maintainer scripts for the desktop shell's module,
# which is private to the program and never in the linker's cache.
set(CPACK_VELNOR_ELF_FILES ${CMAKE_BINARY_DIR}/velnor ${CMAKE_BINARY_DIR}/velnor-desktop.so)
set(CPACK_VELNOR_SHLIBDEPS_DIR ${CMAKE_BINARY_DIR}/generated/shlibdeps)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_project.cmake)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "unstated")
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
set(CPACK_RPM_PACKAGE_URL ${CPACK_DEBIAN_PACKAGE_HOMEPAGE})
set(CPACK_RPM_PACKAGE_SUMMARY ${VELNOR_PACKAGE_DESCRIPTION})
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# No /usr/lib/.build-id links: nothing here ships debugging symbols for them to point at.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(CPACK_RPM_PACKAGE_REQUIRES "ca-certificates")
# CPack has no setting for weak dependencies; the spec's preamble takes the tag.
string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\nRecommends: (wqy-microhei-fonts or google-noto-sans-cjk-fonts)")
string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\nRecommends: dejavu-sans-fonts")
string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\nRecommends: curl")
# The desktop's shared directories belong to the system, not to this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/icons /usr/share/icons/hicolor /usr/share/icons/hicolor/32x32
    /usr/share/icons/hicolor/32x32/apps /usr/share/icons/hicolor/48x48 /usr/share/icons/hicolor/48x48/apps
    /usr/share/icons/hicolor/128x128 /usr/share/icons/hicolor/128x128/apps
    /usr/share/icons/hicolor/256x256 /usr/share/icons/hicolor/256x256/apps /usr/share/icons/hicolor/symbolic
    /usr/share/icons/hicolor/symbolic/apps /usr/share/doc /usr/share/man /usr/share/man/man1)
include(CPack)
