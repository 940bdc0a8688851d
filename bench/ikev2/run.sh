#!/usr/bin/env bash
# IKEv2 connect benchmark: time from the start to a working tunnel (the first echo reply from
# the lab's inside host through it) through the Linux dial-up service, which starts a charon
# of its own for each dial and ends it at hang-up, against `swanctl --initiate` alone on a
# charon that runs already (same plugins, same connection), on the same lab server, RUNS times
# each, alternating. Both charons run in the lab's client namespace at once; the standing one
# uses other IKE ports. Everything written lies on tmpfs. Needs root, iproute2, openssl and
# strongSwan (scripts/install-deps.sh).
#
#   bench/ikev2/run.sh [BUILD_DIR] [RUNS]     (defaults: build/default, 20)
#
# BUILD_DIR must hold rideze-ikev2-bench.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${2:-20}
driver=$build/bin/rideze-ikev2-bench
lab=$root/scripts/lab/ikev2-lab
charon=/usr/lib/ipsec/charon
[ -x "$driver" ] || { echo "run.sh: $driver missing; build it first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root for network namespaces" >&2; exit 1; }
[ -x "$charon" ] || { echo "run.sh: strongSwan not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/rideze-ikev2-bench.XXXXXX)
labdir=$work/lab
plain=$work/plain
cleanup() {
  trap - EXIT INT TERM
  if [ -f "$plain/charon.pid" ]; then
    pid=$(cat "$plain/charon.pid")
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = charon ]; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
    fi
  fi
  "$lab" down "$labdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$lab" up "$labdir" "ib$$" >/dev/null
# shellcheck disable=SC1091
. "$labdir/lab.env"

# The service's side: its run folder, the CA, a hosts file with the server's name, the entry.
mkdir -m 0700 "$work/run"
mkdir "$work/ca"
cp "$CA" "$work/ca/lab.pem"
printf '%s %s\n' "$SERVER_ADDR" "$SERVER_NAME" >"$work/hosts"
printf '[rideze-ikev2]\nType=ikev2\nPhoneNumber=%s\nAuthentication=eap-mschapv2\n' \
  "$SERVER_NAME" >"$work/phonebook.pbk"

# The standing charon: the plugins and settings the service gives its own, other ports.
kernel="kernel-libipsec kernel-netlink"  # without kernel ESP
if unshare --net ip xfrm state add src 127.0.0.1 dst 127.0.0.1 proto esp spi 0x100 \
  mode transport enc 'cbc(aes)' 0x00112233445566778899aabbccddeeff \
  auth 'hmac(sha256)' 0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff \
  >/dev/null 2>&1; then
  kernel="kernel-netlink"
fi
mkdir -m 0700 "$plain"
mkdir -p "$plain/swanctl/x509ca"
cp "$CA" "$plain/swanctl/x509ca/lab.pem"
cat >"$plain/strongswan.conf" <<EOF
charon {
    load = random nonce openssl pem pkcs1 x509 pubkey kdf hmac md4 eap-identity eap-mschapv2 vici socket-default $kernel
    port = 5500
    port_nat_t = 5501
    install_routes = no
    routing_table = 0
    process_route = no
    retransmit_tries = 2
    retransmit_timeout = 1.0
    retransmit_base = 1.4
    plugins {
        vici {
            socket = unix:///run/charon.vici
        }
    }
    filelog {
        bench {
            path = /run/charon.log
            default = 1
        }
    }
    syslog {
        daemon {
            default = -1
        }
    }
}
swanctl {
    load = random nonce openssl pem pkcs1 x509 pubkey
}
EOF
cat >"$plain/swanctl/swanctl.conf" <<EOF
connections {
    plain {
        version = 2
        remote_addrs = $SERVER_ADDR
        vips = 0.0.0.0
        local {
            auth = eap-mschapv2
            eap_id = "$USER"
        }
        remote {
            auth = pubkey
            id = "$SERVER_NAME"
        }
        children {
            plain {
                remote_ts = 0.0.0.0/0
            }
        }
    }
}
secrets {
    eap-user {
        id = "$USER"
        secret = 0x$(printf '%s' "$PASSWORD" | od -An -tx1 | tr -d ' \n')
    }
}
EOF
chmod 600 "$plain/swanctl/swanctl.conf"
# shellcheck disable=SC2016
ip netns exec "$CLIENT_NS" unshare --mount --propagation private /bin/sh -c \
  'mount --bind "$1" /run && STRONGSWAN_CONF=/run/strongswan.conf exec "$2"' \
  sh "$plain" "$charon" </dev/null >"$plain/charon.out" 2>&1 &
for _ in $(seq 100); do [ -S "$plain/charon.vici" ] && break; sleep 0.05; done
[ -S "$plain/charon.vici" ] || { cat "$plain/charon.out" >&2; echo "run.sh: charon did not start" >&2; exit 1; }
ip netns exec "$CLIENT_NS" env STRONGSWAN_CONF="$plain/strongswan.conf" swanctl --load-all \
  --noprompt --file "$plain/swanctl/swanctl.conf" --uri "unix://$plain/charon.vici" >/dev/null 2>&1

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

out=$(printf '%s\n' "$PASSWORD" | ip netns exec "$CLIENT_NS" "$driver" "$runs" "$work/run" \
        "$work/ca" "$work/hosts" "$work/phonebook.pbk" rideze-ikev2 "$SERVER_NAME" "$USER" \
        "$INSIDE_ADDR" "$plain/strongswan.conf" "unix://$plain/charon.vici" plain \
        2>"$work/driver.err") || { cat "$work/driver.err" >&2; exit 1; }
first=$(printf '%s\n' "$out" | awk '$1 == "first" {print $2}')
mapfile -t service < <(printf '%s\n' "$out" | awk '$1 == "service" {print $2}')
mapfile -t standing < <(printf '%s\n' "$out" | awk '$1 == "plain" {print $2}')

spread() { sort -n | awk '{a[NR]=$1} END {printf "%s-%s", a[1], a[NR]}'; }
ms=$(printf '%s\n' "${service[@]}" | median)
mp=$(printf '%s\n' "${standing[@]}" | median)
echo "kernel interface: $kernel; $runs runs each, alternating, after one untimed-for-the-ratio first dial"
echo "first dial of the service (starts its charon): ${first} ms"
echo "LinuxDialupService (the service's charon running): median ${ms} ms, spread $(printf '%s\n' "${service[@]}" | spread)  (runs: ${service[*]})"
echo "swanctl --initiate on a running charon: median ${mp} ms, spread $(printf '%s\n' "${standing[@]}" | spread)  (runs: ${standing[*]})"
awk -v a="$ms" -v b="$mp" 'BEGIN {printf "ratio service/swanctl: %.2f\n", a / b}'
