#!/usr/bin/env bash
# Connect benchmark: time from start to a working tunnel through the client's OpenVPN engine
# against plain openvpn with the same configuration and the credentials in a file, on the
# same lab server, RUNS times each, alternating. Needs root, iproute2, openvpn and openssl.
#
#   bench/openvpn/run.sh [BUILD_DIR] [RUNS] [PROTOCOL]
#       (defaults: build/default, 20, OVPN-UDP)
#
# BUILD_DIR must hold the target rideze-connect-bench.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${2:-20}
protocol=${3:-OVPN-UDP}
driver=$build/bin/rideze-connect-bench
lab=$root/scripts/lab/ovpn-lab
[ -x "$driver" ] || { echo "run.sh: $driver missing; build rideze-connect-bench" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root for network namespaces" >&2; exit 1; }
openvpn=$(command -v openvpn || echo /usr/sbin/openvpn)
[ -x "$openvpn" ] || { echo "run.sh: openvpn not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
labdir=$work/lab
app=$work/app
cleanup() {
  trap - EXIT INT TERM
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
case $protocol in
  OVPN-UDP|OVPN-UDP+) port=$UDP_PORT ;;
  *) port=$TCP_PORT ;;
esac

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

engine=()
plain=()
for ((i = 0; i < runs; i++)); do
  for mode in engine plain; do
    ms=$(ip netns exec "$CLIENT_NS" "$driver" "$mode" "$app" "$SERVER_ADDR" "$port" "$protocol" \
           "$USER" "$PASSWORD")
    if [ "$mode" = engine ]; then engine+=("$ms"); else plain+=("$ms"); fi
  done
done

me=$(printf '%s\n' "${engine[@]}" | median)
mp=$(printf '%s\n' "${plain[@]}" | median)
echo "protocol $protocol, $runs runs each, alternating"
echo "engine: median ${me} ms  (runs: ${engine[*]})"
echo "plain openvpn: median ${mp} ms  (runs: ${plain[*]})"
awk -v a="$me" -v b="$mp" 'BEGIN {printf "ratio engine/plain: %.2f\n", a / b}'
