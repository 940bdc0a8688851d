# Where `cmake --install` and the package put the root service's system files: the folders
# Debian's packages use. A relative folder is taken under the install prefix. Read by the
# install rules (cmake/Install.cmake) and the tests that check what they lay out.

# systemd says where its release keeps packaged units (/lib before the /usr merge was done).
pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
if(NOT systemd_unit_dir)
    set(systemd_unit_dir /usr/lib/systemd/system)
endif()
set(RIDEZE_SYSTEMD_UNIT_DIR ${systemd_unit_dir} CACHE PATH
    "Where the helper's systemd unit goes")
set(RIDEZE_DBUS_SERVICE_DIR /usr/share/dbus-1/system-services CACHE PATH
    "Where the helper's D-Bus activation file goes")
set(RIDEZE_DBUS_POLICY_DIR /usr/share/dbus-1/system.d CACHE PATH
    "Where the helper's D-Bus policy goes")
set(RIDEZE_DBUS_INTERFACE_DIR /usr/share/dbus-1/interfaces CACHE PATH
    "Where the introspection file of the helper's interface goes")
set(RIDEZE_POLKIT_ACTION_DIR /usr/share/polkit-1/actions CACHE PATH
    "Where the helper's polkit actions go")
pkg_get_variable(sysusers_dir systemd sysusersdir)
if(NOT sysusers_dir)
    set(sysusers_dir /usr/lib/sysusers.d)
endif()
set(RIDEZE_SYSUSERS_DIR ${sysusers_dir} CACHE PATH
    "Where the declaration of the tunnel programs' system user goes")
set(RIDEZE_BIN_DIR /usr/bin CACHE PATH
    "Where the link to rideze-cli goes, so that a shell finds it (empty: none)")
set(RIDEZE_MAN_DIR /usr/share/man CACHE PATH
    "Where the manual pages go (man1/ below it)")
set(RIDEZE_BASH_COMPLETION_DIR /usr/share/bash-completion/completions CACHE PATH
    "Where rideze-cli's bash completion goes")
set(RIDEZE_ZSH_COMPLETION_DIR /usr/share/zsh/vendor-completions CACHE PATH
    "Where rideze-cli's zsh completion goes")
