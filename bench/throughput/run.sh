#!/usr/bin/env bash
# Throughput benchmark: iperf3 through each tunnel the labs run, made once by the client's own
# engine and once by the plain program with the same settings, ROUNDS times each, alternating
# which side goes first, on the same lab server:
#
#   OVPN-UDP, OVPN-TCP  the OpenVPN engine (rideze-connect-bench hold-engine: adapter check,
#                       client.ovpn from the template, openvpn, credentials on its management
#                       socket) against plain openvpn with that same client.ovpn and the
#                       credentials in a file (hold-plain);
#   IKEV2               the Linux dial-up service's charon (rideze-ikev2-bench hold: one service
#                       for the whole run, as the root service keeps its charon) against a
#                       plain charon with the same plugins and settings, dialled with
#                       `swanctl --initiate`. Both use kernel-libipsec (user-space ESP over a
#                       TUN device) where the kernel takes no ESP state, as the service does.
#
# Each run sends for DURATION seconds from the client namespace to iperf3's server on the lab's
# inside host (IPERF_ARGS adds options, e.g. -R for the other direction) and reads the tunnel
# process's CPU time (utime + stime of all its threads, /proc/PID/stat) before and after, and
# the server's. It prints per tunnel the medians and spreads of Mbit/s, of the client tunnel
# process's share of a core and of its CPU time per MB received, and the ratios client/plain of
# the medians. Everything written lies on tmpfs; the labs, iperf3 and the charons go at the end.
# With PERF_DIR set, `perf record -g` follows the client tunnel process through every run and
# leaves its data there (KEY-TIME.data; perf costs CPU itself: not for the figures).
# Needs root, iproute2, openssl, openvpn, strongSwan, iperf3 and python3
# (scripts/install-deps.sh).
#
#   bench/throughput/run.sh [BUILD_DIR] [ROUNDS] [TUNNEL...]
#       (defaults: build/default, 5, OVPN-UDP OVPN-TCP IKEV2; DURATION 8)
#
# BUILD_DIR must hold rideze-connect-bench and rideze-ikev2-bench. For investigations:
# PLAIN_PLUGINS replaces the plain charon's plugin list (kernel-libipsec kernel-netlink are
# added), PLAIN_SETTINGS adds lines to its charon section, PLAIN_STRONGSWAN_CONF replaces its
# strongswan.conf, PLAIN_CHARON names a program that starts it instead (and execs charon).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
rounds=${2:-5}
shift $(($# > 2 ? 2 : $#))
tunnels=("$@")
[ ${#tunnels[@]} -gt 0 ] || tunnels=(OVPN-UDP OVPN-TCP IKEV2)
duration=${DURATION:-8}
ovpn_driver=$build/bin/rideze-connect-bench
ikev2_driver=$build/bin/rideze-ikev2-bench
charon=/usr/lib/ipsec/charon
for need in "$ovpn_driver" "$ikev2_driver"; do
  [ -x "$need" ] || { echo "run.sh: $need missing; build it first" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root for network namespaces" >&2; exit 1; }
for program in iperf3 openvpn swanctl python3; do
  command -v "$program" >/dev/null || {
    echo "run.sh: $program not installed (scripts/install-deps.sh)" >&2
    exit 1
  }
done
[ -x "$charon" ] || { echo "run.sh: strongSwan not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/rideze-throughput.XXXXXX)
labs=()
pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  # The service hangs up and ends its charon at the end of its input.
  if [ -n "${SERVICE_IN:-}" ]; then
    exec {SERVICE_IN}>&-
    for _ in $(seq 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for lab in "${labs[@]}"; do
    "${lab%%:*}" down "${lab#*:}" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# utime + stime of the whole process, in clock ticks.
cpu_ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# The pid of the one process named $2 in namespace $1 (newest when there are several).
pid_in_ns() {
  local pid found=""
  for pid in $(ip netns pids "$1"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && found=$pid
  done
  [ -n "$found" ] && echo "$found"
}

# One iperf3 run from the client namespace while TUNNEL_PID (and SERVER_PID) are watched;
# appends "mbits cpu_share ms_per_mb server_share" to $results/$1.
measure() {
  local key=$1 tunnel_pid=$2 server_pid=$3 before after sbefore safter json start end perf="" dev
  if [ ! -f "$results/$key.path" ]; then
    # The way to the inside host and its device's MTU, once per side.
    dev=$(ip -n "$CLIENT_NS" route get "$INSIDE_ADDR" | grep -o 'dev [^ ]*' | cut -d' ' -f2)
    echo "$key: $(ip -n "$CLIENT_NS" route get "$INSIDE_ADDR" | head -n 1 | xargs)," \
      "mtu $(ip -n "$CLIENT_NS" link show "$dev" | grep -o 'mtu [0-9]*' | cut -d' ' -f2)" \
      >"$results/$key.path"
  fi
  if [ -n "${PERF_DIR:-}" ]; then
    perf record -q -g -p "$tunnel_pid" -o "$PERF_DIR/$key-$(date +%s%N).data" \
      -- sleep "$duration" >/dev/null 2>&1 &
    perf=$!
  fi
  before=$(cpu_ticks "$tunnel_pid")
  sbefore=$(cpu_ticks "$server_pid")
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  json=$(ip netns exec "$CLIENT_NS" iperf3 -c "$INSIDE_ADDR" -t "$duration" -J \
    --connect-timeout 5000 ${IPERF_ARGS:-}) || { echo "$json" >&2; return 1; }
  end=$(date +%s.%N)
  after=$(cpu_ticks "$tunnel_pid")
  safter=$(cpu_ticks "$server_pid")
  [ -z "$perf" ] || wait "$perf" || true
  printf '%s' "$json" | python3 -c '
import json, sys
end = json.load(sys.stdin)["end"]
got = end["sum_received"]
ticks, sticks, hz, wall = (float(a) for a in sys.argv[1:])
mbits = got["bits_per_second"] / 1e6
mb = got["bytes"] / 1e6
cpu = ticks / hz
print("%.1f %.3f %.3f %.3f" % (mbits, cpu / wall, 1000 * cpu / mb, sticks / hz / wall))
' "$((after - before))" "$((safter - sbefore))" "$ticks_per_second" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" >>"$results/$key"
  tail -n 1 "$results/$key" | awk -v k="$key" '{printf "  %-7s %8.1f Mbit/s  client CPU %5.1f%% of a core, %.3f ms/MB  server CPU %5.1f%%\n", k, $1, 100 * $2, $3, 100 * $4}'
}

# ---- OpenVPN -------------------------------------------------------------------------------

ovpn_up=""
ovpn_lab() {
  [ -n "$ovpn_up" ] && return
  ovpn_up=1
  local dir=$work/ovpn-lab openvpn
  labs+=("$root/scripts/lab/ovpn-lab:$dir")
  "$root/scripts/lab/ovpn-lab" up "$dir" "tp$$" >/dev/null
  # shellcheck disable=SC1091
  . "$dir/lab.env"
  OVPN_CLIENT_NS=$CLIENT_NS OVPN_INSIDE_ADDR=$INSIDE_ADDR
  OVPN_SERVER_ADDR=$SERVER_ADDR OVPN_USER=$USER OVPN_PASSWORD=$PASSWORD
  OVPN_PORT=$UDP_PORT OVPN_DIR=$DIR
  app=$work/app
  mkdir -p "$app/openvpn"
  cp "$root/data/openvpn/template.ovpn" "$app/openvpn/"
  cp "$CA" "$app/openvpn/ca.crt"
  openvpn=$(command -v openvpn)
  ln -s "$openvpn" "$app/openvpn/openvpn"
  cp -r "$build/bin/language" "$build/bin/route" "$app/" 2>/dev/null || true
  ip netns exec "$INSIDE_NS" iperf3 -s -B "$INSIDE_ADDR" >/dev/null 2>&1 &
  pids+=($!)
}

# One OpenVPN run: $1 tunnel (OVPN-UDP/OVPN-TCP), $2 engine|plain.
ovpn_run() {
  local tunnel=$1 side=$2 pid server_pid proto
  CLIENT_NS=$OVPN_CLIENT_NS INSIDE_ADDR=$OVPN_INSIDE_ADDR
  proto=udp
  [ "$tunnel" = OVPN-TCP ] && proto=tcp
  server_pid=$(<"$OVPN_DIR/$proto.pid")
  # The driver holds the tunnel until its input ends.
  rm -f "$work/hold.in" "$work/hold.out"
  mkfifo "$work/hold.in"
  ip netns exec "$OVPN_CLIENT_NS" "$ovpn_driver" "hold-$side" "$app" "$OVPN_SERVER_ADDR" \
    "$OVPN_PORT" "$tunnel" "$OVPN_USER" "$OVPN_PASSWORD" <"$work/hold.in" >"$work/hold.out" \
    2>"$work/hold.err" &
  local hold_pid=$! in
  pids+=("$hold_pid")
  exec {in}>"$work/hold.in"
  for _ in $(seq 600); do
    grep -qx up "$work/hold.out" 2>/dev/null && break
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -qx up "$work/hold.out"; then
    cat "$work/hold.err" >&2
    echo "run.sh: no $tunnel tunnel ($side)" >&2
    return 1
  fi
  pid=$(pid_in_ns "$OVPN_CLIENT_NS" openvpn)
  measure "$tunnel-$side" "$pid" "$server_pid"
  exec {in}>&-
  wait "$hold_pid" || true
}

# ---- IKEv2 ---------------------------------------------------------------------------------

ikev2_up=""
ikev2_lab() {
  [ -n "$ikev2_up" ] && return
  ikev2_up=1
  local dir=$work/ikev2-lab plain=$work/plain kernel
  labs+=("$root/scripts/lab/ikev2-lab:$dir")
  "$root/scripts/lab/ikev2-lab" up "$dir" "tp$$" >/dev/null
  # shellcheck disable=SC1091
  . "$dir/lab.env"
  IK_CLIENT_NS=$CLIENT_NS IK_INSIDE_ADDR=$INSIDE_ADDR IK_DIR=$DIR
  ip netns exec "$INSIDE_NS" iperf3 -s -B "$INSIDE_ADDR" >/dev/null 2>&1 &
  pids+=($!)

  # The service: its run folder, the CA, a hosts file with the server's name, the entry.
  mkdir -m 0700 "$work/run"
  mkdir "$work/ca"
  cp "$CA" "$work/ca/lab.pem"
  printf '%s %s\n' "$SERVER_ADDR" "$SERVER_NAME" >"$work/hosts"
  printf '[rideze-ikev2]\nType=ikev2\nPhoneNumber=%s\nAuthentication=eap-mschapv2\n' \
    "$SERVER_NAME" >"$work/phonebook.pbk"

  # The plain charon: the service's plugins and charon settings (its strongswan.conf as the
  # service writes it, less the file log's folder), the same connection with the updown
  # script left out, and other IKE ports.
  kernel="kernel-libipsec kernel-netlink"
  if unshare --net ip xfrm state add src 127.0.0.1 dst 127.0.0.1 proto esp spi 0x100 \
    mode transport enc 'cbc(aes)' 0x00112233445566778899aabbccddeeff \
    auth 'hmac(sha256)' 0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff \
    >/dev/null 2>&1; then
    echo "run.sh: this kernel takes ESP states; the service would still use kernel-libipsec" >&2
  fi
  mkdir -m 0700 "$plain"
  mkdir -p "$plain/swanctl/x509ca"
  cp "$CA" "$plain/swanctl/x509ca/lab.pem"
  cat >"$plain/strongswan.conf" <<EOF
charon {
    load = ${PLAIN_PLUGINS:-random nonce openssl pem pkcs1 x509 pubkey kdf hmac md4 eap-identity eap-mschapv2 updown vici socket-default} $kernel
    install_routes = no
    routing_table = 0
    process_route = no
    port = 5500
    port_nat_t = 5501
    retransmit_tries = 3
    retransmit_timeout = 2.0
    retransmit_base = 1.5
    install_virtual_ip = yes
    ${PLAIN_SETTINGS:-}
    plugins {
        kernel-libipsec {
            allow_peer_ts = yes
        }
        kernel-netlink {
            receive_buffer_size = 8388608
            force_receive_buffer_size = yes
        }
        vici {
            socket = unix:///run/charon.vici
        }
    }
    filelog {
        bench {
            path = /run/charon.log
            default = 1
            ike = 2
            flush_line = yes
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
        dpd_delay = 2s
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
                dpd_action = clear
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
  # Another configuration to set against the service's (its VICI socket must stay
  # unix:///run/charon.vici).
  [ -z "${PLAIN_STRONGSWAN_CONF:-}" ] || cp "$PLAIN_STRONGSWAN_CONF" "$plain/strongswan.conf"
  # shellcheck disable=SC2016
  ip netns exec "$CLIENT_NS" unshare --mount --propagation private /bin/sh -c \
    'mount --bind "$1" /run && STRONGSWAN_CONF=/run/strongswan.conf exec "$2"' \
    sh "$plain" "${PLAIN_CHARON:-$charon}" </dev/null >"$plain/charon.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$plain/charon.vici" ] && break; sleep 0.05; done
  [ -S "$plain/charon.vici" ] || { cat "$plain/charon.out" >&2; echo "run.sh: charon did not start" >&2; exit 1; }
  PLAIN_SWANCTL=(ip netns exec "$CLIENT_NS" env STRONGSWAN_CONF="$plain/strongswan.conf"
    swanctl)
  "${PLAIN_SWANCTL[@]}" --load-all --noprompt --file "$plain/swanctl/swanctl.conf" \
    --uri "unix://$plain/charon.vici" >/dev/null 2>&1
  PLAIN_PID=$(<"$plain/charon.pid")

  # The service, held for the whole run.
  coproc SERVICE { ip netns exec "$CLIENT_NS" "$ikev2_driver" hold "$work/run" "$work/ca" \
    "$work/hosts" "$work/phonebook.pbk" rideze-ikev2 "$SERVER_NAME" "$USER" "$INSIDE_ADDR" \
    2>"$work/service.err"; }
  # shellcheck disable=SC2153
  service_pid=$SERVICE_PID
  pids+=("$service_pid")
  SERVICE_OUT=${SERVICE[0]} SERVICE_IN=${SERVICE[1]}
  printf '%s\n' "$PASSWORD" >&"$SERVICE_IN"
}

# The negotiated ESP algorithms of the only CHILD_SA, from `swanctl --list-sas`.
# $1 is charon's VICI URI, the rest the swanctl command.
esp_of() {
  local uri=$1
  shift
  "$@" --list-sas --uri "$uri" 2>/dev/null | grep -m1 -o 'INSTALLED.*' || true
}

ikev2_run() {
  local side=$1 line pid server_pid
  CLIENT_NS=$IK_CLIENT_NS INSIDE_ADDR=$IK_INSIDE_ADDR
  server_pid=$(<"$IK_DIR/server-run/charon.pid")
  if [ "$side" = engine ]; then
    echo up >&"$SERVICE_IN"
    read -r line <&"$SERVICE_OUT" || true
    [ "${line%% *}" = up ] || { cat "$work/service.err" >&2; echo "run.sh: no IKEv2 tunnel (service)" >&2; return 1; }
    pid=$(<"$work/run/ikev2/charon.pid")
    [ -n "${ESP_ENGINE:-}" ] || ESP_ENGINE=$(esp_of "unix://$work/run/ikev2/charon.vici" \
      ip netns exec "$IK_CLIENT_NS" env STRONGSWAN_CONF="$work/run/ikev2/strongswan.conf" swanctl)
    measure "IKEV2-$side" "$pid" "$server_pid"
    echo down >&"$SERVICE_IN"
    read -r line <&"$SERVICE_OUT" || true
  else
    "${PLAIN_SWANCTL[@]}" --initiate --child plain --uri "unix://$work/plain/charon.vici" \
      >"$work/initiate.out" 2>&1 || { cat "$work/initiate.out" >&2; return 1; }
    [ -n "${ESP_PLAIN:-}" ] || ESP_PLAIN=$(esp_of "unix://$work/plain/charon.vici" \
      "${PLAIN_SWANCTL[@]}")
    measure "IKEV2-$side" "$PLAIN_PID" "$server_pid"
    "${PLAIN_SWANCTL[@]}" --terminate --ike plain --uri "unix://$work/plain/charon.vici" \
      >/dev/null 2>&1
  fi
}

# ---- runs ----------------------------------------------------------------------------------

results=$work/results
mkdir "$results"
echo "load before: $(uptime)"
for tunnel in "${tunnels[@]}"; do
  case $tunnel in
    OVPN-UDP | OVPN-TCP) ovpn_lab ;;
    IKEV2) ikev2_lab ;;
    *) echo "run.sh: unknown tunnel $tunnel (OVPN-UDP, OVPN-TCP, IKEV2)" >&2; exit 2 ;;
  esac
done
for ((i = 0; i < rounds; i++)); do
  for tunnel in "${tunnels[@]}"; do
    if ((i % 2 == 0)); then order=(engine plain); else order=(plain engine); fi
    for side in "${order[@]}"; do
      case $tunnel in
        IKEV2) ikev2_run "$side" ;;
        *) ovpn_run "$tunnel" "$side" ;;
      esac
    done
  done
done
echo "load after: $(uptime)"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
spread() { sort -n | awk '{a[NR]=$1} END {printf "%s-%s", a[1], a[NR]}'; }
column() { awk -v c="$1" '{print $c}' "$2"; }
echo "$rounds rounds of ${duration} s each, alternating; iperf3 ${IPERF_ARGS:-(client sends)}"
for tunnel in "${tunnels[@]}"; do
  for side in engine plain; do
    f=$results/$tunnel-$side
    printf '%s %s: %s Mbit/s (%s), client CPU %s of a core (%s), %s ms/MB (%s), server CPU %s\n' \
      "$tunnel" "$side" "$(column 1 "$f" | median)" "$(column 1 "$f" | spread)" \
      "$(column 2 "$f" | median)" "$(column 2 "$f" | spread)" \
      "$(column 3 "$f" | median)" "$(column 3 "$f" | spread)" "$(column 4 "$f" | median)"
  done
  e=$results/$tunnel-engine
  p=$results/$tunnel-plain
  # Of the medians, and of each round's pair (the two sides of one round ran back to back).
  ratios=$(paste "$e" "$p" | awk '{printf "%.3f\n", $1 / $5}')
  cpu_ratios=$(paste "$e" "$p" | awk '{printf "%.3f\n", $3 / $7}')
  awk -v t="$tunnel" -v a="$(column 1 "$e" | median)" -v b="$(column 1 "$p" | median)" \
    -v c="$(column 3 "$e" | median)" -v d="$(column 3 "$p" | median)" \
    -v r="$(printf '%s\n' "$ratios" | median)" -v rs="$(printf '%s\n' "$ratios" | spread)" \
    -v q="$(printf '%s\n' "$cpu_ratios" | median)" -v qs="$(printf '%s\n' "$cpu_ratios" | spread)" \
    'BEGIN {printf "%s ratio client/plain: Mbit/s %.3f (rounds: median %s, spread %s); CPU per MB %.3f (rounds: median %s, spread %s)\n", t, a / b, r, rs, c / d, q, qs}'
done
cat "$results"/*.path
[ "${ESP_ENGINE:-}${ESP_PLAIN:-}" = "" ] || echo "IKEv2 ESP: service [$ESP_ENGINE], plain [$ESP_PLAIN]"
