#!/usr/bin/env bash
# Connect benchmark: time from start to a working tunnel through rideze-helper (the window
# program's engine asking the root service over a private system bus, as an unprivileged user
# whom polkit allows, and as root, whom the service does not ask polkit about) and through the
# OpenVPN engine in-process, against plain openvpn with the same configuration and the
# credentials in a file, on the same lab server, RUNS times each, alternating. Everything
# written lies on tmpfs, as /run does for an installed service. Needs root, iproute2, openvpn,
# openssl, dbus-daemon and polkitd.
#
#   bench/openvpn/run.sh [BUILD_DIR] [RUNS] [PROTOCOL]
#       (defaults: build/default, 20, OVPN-UDP)
#
# BUILD_DIR must hold the targets rideze-connect-bench, rideze-helper-bench and rideze-helper.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${2:-20}
protocol=${3:-OVPN-UDP}
driver=$build/bin/rideze-connect-bench
helper_driver=$build/bin/rideze-helper-bench
lab=$root/scripts/lab/ovpn-lab
helper_bus=$root/scripts/lab/helper-bus
for need in "$driver" "$helper_driver" "$build/bin/rideze-helper"; do
  [ -x "$need" ] || { echo "run.sh: $need missing; build it first" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root for network namespaces" >&2; exit 1; }
openvpn=$(command -v openvpn || echo /usr/sbin/openvpn)
[ -x "$openvpn" ] || { echo "run.sh: openvpn not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/rideze-bench.XXXXXX)
labdir=$work/lab
app=$work/app
cleanup() {
  trap - EXIT INT TERM
  "$helper_bus" down "$work/bus" >/dev/null 2>&1 || true
  "$lab" down "$labdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$lab" up "$labdir" "cb$$" >/dev/null
# shellcheck disable=SC1091
. "$labdir/lab.env"

mkdir -p "$app/openvpn"
cp "$root/data/openvpn/template.ovpn" "$app/openvpn/"
cp "$CA" "$app/openvpn/ca.crt"
ln -s "$openvpn" "$app/openvpn/openvpn"
# The service's application directory is its program's: a copy beside the lab's files.
cp "$build/bin/rideze-helper" "$app/"
cp -r "$build/bin/language" "$build/bin/route" "$app/"
chmod 0755 "$work"
# The window program's side runs as an unprivileged user whom polkit allows, as on a desktop.
caller=nobody
"$helper_bus" up "$work/bus" "$app/rideze-helper" "$CLIENT_NS" "$caller" >/dev/null
# shellcheck disable=SC1091
. "$work/bus/bus.env"
sleep 1
idle_rss=$(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$HELPER_PID/status")
case $protocol in
  OVPN-UDP|OVPN-UDP+) port=$UDP_PORT ;;
  *) port=$TCP_PORT ;;
esac

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# The spread of a set of runs: quartiles and extremes (nearest rank).
spread() {
  sort -n | awk '{a[NR]=$1} END {
    q1 = a[int((NR + 3) / 4)]; q3 = a[int((3 * NR + 3) / 4)]
    printf "quartiles %s-%s, min %s, max %s", q1, q3, a[1], a[NR]}'
}

helper=()
helper_root=()
engine=()
plain=()
for ((i = 0; i < runs; i++)); do
  for mode in helper helper_root engine plain; do
    case $mode in
      helper)
        ms=$(setpriv --reuid="$caller" --regid=nogroup --clear-groups \
               "$helper_driver" connect "$BUS_ADDRESS" "$SERVER_ADDR" "$port" "$protocol" \
               "$USER" "$PASSWORD")
        helper+=("$ms") ;;
      helper_root)
        ms=$("$helper_driver" connect "$BUS_ADDRESS" "$SERVER_ADDR" "$port" "$protocol" \
               "$USER" "$PASSWORD")
        helper_root+=("$ms") ;;
      *)
        ms=$(ip netns exec "$CLIENT_NS" "$driver" "$mode" "$app" "$SERVER_ADDR" "$port" \
               "$protocol" "$USER" "$PASSWORD")
        if [ "$mode" = engine ]; then engine+=("$ms"); else plain+=("$ms"); fi ;;
    esac
  done
done

mh=$(printf '%s\n' "${helper[@]}" | median)
mr=$(printf '%s\n' "${helper_root[@]}" | median)
me=$(printf '%s\n' "${engine[@]}" | median)
mp=$(printf '%s\n' "${plain[@]}" | median)
echo "protocol $protocol, $runs runs each, alternating"
show() {
  local label=$1 med=$2
  shift 2
  echo "$label: median $med ms, $(printf '%s\n' "$@" | spread)"
  echo "  runs: $*"
}
show "through rideze-helper" "$mh" "${helper[@]}"
show "through rideze-helper as root (no polkit check)" "$mr" "${helper_root[@]}"
show "engine in-process" "$me" "${engine[@]}"
show "plain openvpn" "$mp" "${plain[@]}"
awk -v a="$mh" -v b="$mp" 'BEGIN {printf "ratio helper/plain: %.3f (%+.2f ms)\n", a / b, a - b}'
awk -v a="$mr" -v b="$mp" 'BEGIN {printf "ratio helper as root/plain: %.3f (%+.2f ms)\n", a / b, a - b}'
awk -v a="$me" -v b="$mp" 'BEGIN {printf "ratio engine/plain: %.3f (%+.2f ms)\n", a / b, a - b}'
# On a loaded machine the fastest runs are the least disturbed ones.
fastest() { printf '%s\n' "$@" | sort -n | head -n 1; }
fh=$(fastest "${helper[@]}")
fr=$(fastest "${helper_root[@]}")
fe=$(fastest "${engine[@]}")
fp=$(fastest "${plain[@]}")
awk -v h="$fh" -v r="$fr" -v e="$fe" -v p="$fp" 'BEGIN {
  printf "fastest runs: helper/plain %.3f, helper as root/plain %.3f, engine/plain %.3f\n",
    h / p, r / p, e / p}'
as_caller() { setpriv --reuid="$caller" --regid=nogroup --clear-groups "$@"; }
read -r state_median state_p90 < <(as_caller "$helper_driver" roundtrip "$BUS_ADDRESS" 2000)
read -r auth_median auth_p90 < <(as_caller "$helper_driver" authorized "$BUS_ADDRESS" 500)
read -r root_median root_p90 < <("$helper_driver" authorized "$BUS_ADDRESS" 500)
echo "rideze-helper idle: resident $idle_rss"
echo "one call (State): median $state_median us, 90% $state_p90 us"
echo "one call polkit checks (Disconnect, no tunnel): median $auth_median us, 90% $auth_p90 us" \
  "(root, unchecked: median $root_median us)"
