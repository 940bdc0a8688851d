# `cmake --install` lays out the application directory under the prefix (default /opt/rideze)
# as the build tree's bin/ holds it, plus the desktop entry and its icon. The client runs as
# the desktop user and only reads this directory; its per-user files live in the user's XDG
# folders (src/core/Workspace.h).
#
#   PREFIX/rideze, rideze-update, skin.dll, rideze.png
#   PREFIX/language/*.lng
#   PREFIX/config/                      (version.ini, the installed version file, from updates)
#   PREFIX/openvpn/template.ovpn        + openvpn -> the system's openvpn
#   PREFIX/route/rideze-route, *.tem
#   RIDEZE_DESKTOP_DIR/rideze.desktop   (default /usr/share/applications)

set(RIDEZE_DESKTOP_DIR /usr/share/applications CACHE PATH
    "Where the desktop entry goes (empty: only PREFIX/share/applications)")
set(RIDEZE_SYSTEM_OPENVPN /usr/sbin/openvpn CACHE FILEPATH
    "The openvpn the installed client's openvpn/openvpn link points at")

install(TARGETS rideze rideze-update RUNTIME DESTINATION .)
install(TARGETS rideze-route RUNTIME DESTINATION route)
install(FILES ${RIDEZE_APP_DIR}/skin.dll DESTINATION .)
install(FILES ${RIDEZE_LANGUAGE_FILES} DESTINATION language)
install(FILES ${RIDEZE_OPENVPN_FILES} DESTINATION openvpn)
install(FILES ${RIDEZE_ROUTE_FILES} DESTINATION route)
install(DIRECTORY DESTINATION config)
install(FILES ${CMAKE_BINARY_DIR}/skin-gen/logo_big@2x.png DESTINATION . RENAME rideze.png)

# The entry names the installed paths, so it is written at install time for the prefix used.
install(CODE "
    set(app \"\${CMAKE_INSTALL_PREFIX}\")
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(READ \"${PROJECT_SOURCE_DIR}/data/desktop/rideze.desktop.in\" entry)
    string(REPLACE \"@RIDEZE_APP_DIR_INSTALLED@\" \"\${app}\" entry \"\${entry}\")
    file(WRITE \"\${dest}/share/applications/rideze.desktop\" \"\${entry}\")
    message(STATUS \"Installing: \${dest}/share/applications/rideze.desktop\")
    if(NOT \"${RIDEZE_DESKTOP_DIR}\" STREQUAL \"\")
        file(WRITE \"\$ENV{DESTDIR}${RIDEZE_DESKTOP_DIR}/rideze.desktop\" \"\${entry}\")
        message(STATUS \"Installing: \$ENV{DESTDIR}${RIDEZE_DESKTOP_DIR}/rideze.desktop\")
    endif()
    file(MAKE_DIRECTORY \"\${dest}/openvpn\")
    file(CREATE_LINK \"${RIDEZE_SYSTEM_OPENVPN}\" \"\${dest}/openvpn/openvpn\" SYMBOLIC)
    message(STATUS \"Installing: \${dest}/openvpn/openvpn -> ${RIDEZE_SYSTEM_OPENVPN}\")
    # OpenVPN's management socket lives in openvpn/: root only.
    file(CHMOD \"\${dest}/openvpn\" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
")
