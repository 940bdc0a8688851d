# `cmake --install` lays out the application directory under the prefix (default /opt/rideze)
# as the build tree's bin/ holds it, plus the desktop entry and its icon. The client runs as
# the desktop user and only reads this directory; its per-user files live in the user's XDG
# folders (src/core/Workspace.h).
#
#   PREFIX/rideze, rideze-update, rideze-cli, skin.dll, rideze.png
#   PREFIX/rideze-web.so                (the web panes' engine, loaded by the first pane)
#   PREFIX/language/*.lng
#   PREFIX/config/                      (version.ini, the installed version file, from updates)
#   PREFIX/openvpn/template.ovpn        + openvpn -> the system's openvpn
#   PREFIX/route/rideze-route, *.tem
#   PREFIX/rideze-helper, README.md
#   RIDEZE_DESKTOP_DIR/rideze.desktop   (default /usr/share/applications)
#
# and the root service's system files, each in the folder Debian's packages use:
#
#   RIDEZE_SYSTEMD_UNIT_DIR/rideze-helper.service        (default: systemd's, /lib/systemd/system)
#   RIDEZE_SYSTEMD_UNIT_DIR/rideze-helper-pidfile.service  (charon's pid file, before the helper)
#   RIDEZE_DBUS_SERVICE_DIR/net.rideze.Helper1.service   (default /usr/share/dbus-1/system-services)
#   RIDEZE_DBUS_POLICY_DIR/net.rideze.Helper1.conf       (default /usr/share/dbus-1/system.d)
#   RIDEZE_DBUS_INTERFACE_DIR/net.rideze.Helper1.xml     (default /usr/share/dbus-1/interfaces)
#   RIDEZE_POLKIT_ACTION_DIR/net.rideze.helper.policy    (default /usr/share/polkit-1/actions)
#   RIDEZE_SYSUSERS_DIR/rideze.conf                      (default: systemd's, /usr/lib/sysusers.d)
#
# and, where a shell, man, bash's and zsh's completion look for them:
#
#   RIDEZE_BIN_DIR/rideze-cli -> PREFIX/rideze-cli       (default /usr/bin)
#   RIDEZE_MAN_DIR/man1/rideze.1.gz, rideze-cli.1.gz     (default /usr/share/man)
#   RIDEZE_BASH_COMPLETION_DIR/rideze-cli    (default /usr/share/bash-completion/completions)
#   RIDEZE_ZSH_COMPLETION_DIR/_rideze-cli    (default /usr/share/zsh/vendor-completions)
#
# A relative folder among these is taken under the prefix. The last declares the system
# user _rideze that openvpn runs as after its start; the package's postinst makes it, after an
# install by hand `systemd-sysusers rideze.conf` does.

set(RIDEZE_DESKTOP_DIR /usr/share/applications CACHE PATH
    "Where the desktop entry goes (empty: only PREFIX/share/applications)")
set(RIDEZE_SYSTEM_OPENVPN /usr/sbin/openvpn CACHE FILEPATH
    "The openvpn the installed client's openvpn/openvpn link points at")

install(TARGETS rideze rideze-update RUNTIME DESTINATION .)
# Beside the program, where the panes look for it; loaded, never run.
install(TARGETS rideze_web LIBRARY DESTINATION .
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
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

set(helper_data ${PROJECT_SOURCE_DIR}/data/helper)
install(TARGETS rideze-helper RUNTIME DESTINATION .)
# The unit's documentation link.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${helper_data}/net.rideze.Helper1.conf DESTINATION ${RIDEZE_DBUS_POLICY_DIR})
# The interface, for those who write their own callers (docs/helper-bus.md).
install(FILES ${helper_data}/net.rideze.Helper1.xml DESTINATION ${RIDEZE_DBUS_INTERFACE_DIR})
install(FILES ${helper_data}/net.rideze.helper.policy DESTINATION ${RIDEZE_POLKIT_ACTION_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/rideze.sysusers DESTINATION ${RIDEZE_SYSUSERS_DIR}
        RENAME rideze.conf)

# The unit and the activation file name the installed helper, so they are written at install
# time for the prefix used, like the desktop entry.
function(rideze_install_configured template dir)
    get_filename_component(name ${template} NAME_WLE)
    install(CODE "
        set(dir [[${dir}]])
        if(NOT IS_ABSOLUTE \"\${dir}\")
            set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
        endif()
        set(RIDEZE_APP_DIR \"\${CMAKE_INSTALL_PREFIX}\")
        set(RIDEZE_HELPER_PATH \"\${CMAKE_INSTALL_PREFIX}/rideze-helper\")
        file(READ [[${template}]] text)
        string(CONFIGURE \"\${text}\" text @ONLY)
        set(file \"\$ENV{DESTDIR}\${dir}/${name}\")
        message(STATUS \"Installing: \${file}\")
        file(WRITE \"\${file}\" \"\${text}\")
        file(CHMOD \"\${file}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}\")
    ")
endfunction()
rideze_install_configured(${helper_data}/rideze-helper.service.in ${RIDEZE_SYSTEMD_UNIT_DIR})
install(FILES ${helper_data}/rideze-helper-pidfile.service DESTINATION ${RIDEZE_SYSTEMD_UNIT_DIR})
rideze_install_configured(${helper_data}/net.rideze.Helper1.service.in
                          ${RIDEZE_DBUS_SERVICE_DIR})

install(FILES ${RIDEZE_MAN_FILES} DESTINATION ${RIDEZE_MAN_DIR}/man1)
# The command line on the shell's PATH; the program itself stays beside the client, where it
# finds its languages (it resolves its own path through the link).
if(NOT "${RIDEZE_BIN_DIR}" STREQUAL "")
    install(CODE "
        set(dir [[${RIDEZE_BIN_DIR}]])
        if(NOT IS_ABSOLUTE \"\${dir}\")
            set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
        endif()
        set(link \"\$ENV{DESTDIR}\${dir}/rideze-cli\")
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
        file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/rideze-cli\" \"\${link}\" SYMBOLIC)
        message(STATUS \"Installing: \${link} -> \${CMAKE_INSTALL_PREFIX}/rideze-cli\")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
    ")
endif()
install(FILES ${RIDEZE_COMPLETION_SOURCE_DIR}/rideze-cli.bash
        DESTINATION ${RIDEZE_BASH_COMPLETION_DIR} RENAME rideze-cli)
install(FILES ${RIDEZE_COMPLETION_SOURCE_DIR}/_rideze-cli DESTINATION ${RIDEZE_ZSH_COMPLETION_DIR})
