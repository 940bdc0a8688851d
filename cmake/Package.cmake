# `cpack -G DEB` (in the build tree) builds the Debian package: what `cmake --install` lays out
# (cmake/Install.cmake), with the application directory in /opt/rideze and the service's
# system files in Debian's folders, plus the maintainer scripts of data/debian/.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rideze)
set(CPACK_PACKAGE_VENDOR rideze)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rideze developers <packages@rideze.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the rideze VPN service")
# The install rules name the installed paths at install time: the staging area must see the
# real prefix, with DESTDIR in front.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /opt/rideze)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/rideze)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.rideze.net/)
# CPack puts the summary first and indents these lines; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
rideze logs a subscriber in to the rideze service, lists its servers with
their latency and connects through OpenVPN, with the service's routing modes.

The window program runs as the desktop user; the privileged work (openvpn,
the tunnel device, routes, the hosts entry) is done by rideze-helper, a
system service on the D-Bus system bus that polkit guards.")
# dpkg-shlibdeps finds the library packages (Qt, the web engine and its renderer process,
# zip, QtKeychain, libarchive for rideze-cli diagnostics); these are the programs and services
# the client drives, libcurl, which the client opens at its first HTTP request rather than
# linking it (so dpkg-shlibdeps cannot see it), and libsecret, which QtKeychain opens the same
# way to reach the user's keyring.
# The kill switch speaks to nf_tables through libnftables, which dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "openvpn, iproute2, polkitd, default-dbus-system-bus | dbus-system-bus, libcurl4, \
libsecret-1-0")
# What each engine and desktop needs beyond the OpenVPN tunnel, recommended so that apt brings
# it by default and a minimal system may leave it out:
# - IPSEC (IKEv2) and the IPsec of L2TP: strongSwan's charon, swanctl (its VICI plugin too),
#   the openssl and pem plugins (libstrongswan-standard-plugins), EAP identity and user-space
#   ESP (libcharon-extra-plugins) and EAP-MSCHAPv2 (libcharon-extauth-plugins);
# - PPTP: ppp and pptp-linux; L2TP: ppp and xl2tpd;
# - Wayland sessions: Qt's Wayland platform plugin;
# - the Chinese language files: CJK glyphs; links: xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "strongswan-charon, strongswan-swanctl, libstrongswan-standard-plugins, \
libcharon-extra-plugins, libcharon-extauth-plugins, ppp, pptp-linux, xl2tpd, qt6-wayland, \
fonts-noto-cjk, xdg-utils")
# The tunnel's name servers and the DNS flush go through systemd-resolved where it runs, and
# through resolv.conf where it does not. Only suggested: installing it turns the machine's own
# resolv.conf into resolved's stub, which is the administrator's choice, not a VPN client's.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd-resolved")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/data/debian/postinst
    ${PROJECT_SOURCE_DIR}/data/debian/prerm
    ${PROJECT_SOURCE_DIR}/data/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The copyright file and changelog of /usr/share/doc/rideze.
set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageDocs.cmake)
set(CPACK_RIDEZE_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/data/debian)

include(CPack)
