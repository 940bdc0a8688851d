#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the client need.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev libqt6opengl6-dev
  libcurl4-openssl-dev libzip-dev libcpp-httplib-dev libssl-dev libnftables-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # rideze-cli diagnostics writes its .tar.gz archive with libarchive.
  libarchive-dev
  # The tray asks the X server whether a tray manager is there.
  libxcb1-dev
  # The remembered password in the user's keyring: QtKeychain, which opens libsecret when it
  # runs; the keyring test runs GNOME Keyring's Secret Service on a bus of its own.
  qtkeychain-qt6-dev libsecret-1-0 gnome-keyring
  # The fuzz targets: clang's libFuzzer and its sanitizer runtimes.
  clang-14 libclang-rt-14-dev
  # The package: cpack's dependency list (dpkg-shlibdeps) and the package test's checks.
  dpkg-dev lintian systemd
  openvpn openssl iproute2 procps fping dbus-daemon dbus-bin polkitd
  fonts-noto-cjk famfamfam-flag-png xvfb xauth
  # The windows on Wayland: Weston's headless compositor and Qt's Wayland platform.
  weston qt6-wayland
  # rideze-cli's manual pages and completions are checked by groff and by the shells that read them.
  groff-base zsh
  # The accessibility test reads the login window over AT-SPI: at-spi2-core's bus launcher and
  # registry, and pyatspi as the screen reader's library.
  at-spi2-core python3-pyatspi
  # The dial-up tunnels: IKEv2 on strongSwan's charon (swanctl drives it), PPTP and L2TP on
  # pppd. util-linux gives setpriv, with which the service's charon ends with the service.
  strongswan-charon strongswan-swanctl libstrongswan-standard-plugins libcharon-extra-plugins
  libcharon-extauth-plugins util-linux
  ppp pptp-linux xl2tpd
  # nft reads the service's packet filter back in the tests (the service itself uses
  # libnftables).
  nftables
  # The throughput benchmark (bench/throughput): iperf3 through each tunnel, its JSON read by
  # python3.
  iperf3 python3
  # The installed-system ground: a Debian root made with mmdebstrap, booted with systemd-nspawn.
  mmdebstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
