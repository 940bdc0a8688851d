#!/usr/bin/env bash
# Where the time of a connect through rideze-helper goes: the same lab and private system bus
# as run.sh, the service started with its debug timing logs on (rideze.helper, rideze.openvpn)
# and the caller's (rideze.remote), RUNS connects as the unprivileged caller. Every step is
# logged on the monotonic clock the processes share; the script prints, for each step, the
# median time since the caller's Connect call over the runs. Logging costs time itself, so
# the totals here are not the benchmark's figures (run.sh gives those).
#
#   bench/openvpn/trace.sh [BUILD_DIR] [RUNS] [PROTOCOL]
#       (defaults: build/default, 10, OVPN-UDP)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${2:-10}
protocol=${3:-OVPN-UDP}
helper_driver=$build/bin/rideze-helper-bench
lab=$root/scripts/lab/ovpn-lab
helper_bus=$root/scripts/lab/helper-bus
for need in "$helper_driver" "$build/bin/rideze-helper"; do
  [ -x "$need" ] || { echo "trace.sh: $need missing; build it first" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "trace.sh: needs root for network namespaces" >&2; exit 1; }
openvpn=$(command -v openvpn || echo /usr/sbin/openvpn)
[ -x "$openvpn" ] || { echo "trace.sh: openvpn not installed" >&2; exit 1; }

work=$(mktemp -d /dev/shm/rideze-trace.XXXXXX)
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

"$lab" up "$labdir" "ct$$" >/dev/null
# shellcheck disable=SC1091
. "$labdir/lab.env"
mkdir -p "$app/openvpn"
cp "$root/data/openvpn/template.ovpn" "$app/openvpn/"
cp "$CA" "$app/openvpn/ca.crt"
ln -s "$openvpn" "$app/openvpn/openvpn"
cp "$build/bin/rideze-helper" "$app/"
cp -r "$build/bin/language" "$build/bin/route" "$app/"
chmod 0755 "$work"
caller=nobody
QT_LOGGING_RULES="rideze.helper.debug=true
rideze.openvpn.debug=true" \
  "$helper_bus" up "$work/bus" "$app/rideze-helper" "$CLIENT_NS" "$caller" >/dev/null
# shellcheck disable=SC1091
. "$work/bus/bus.env"
case $protocol in
  OVPN-UDP|OVPN-UDP+) port=$UDP_PORT ;;
  *) port=$TCP_PORT ;;
esac
service_log=$work/bus/helper.log

# One run's steps: "RUN MS STEP" with MS since the caller's Connect call. openvpn's own lines
# lose their date and keep their first words; each step counts once per run (its first time).
steps() {
  local run=$1
  sed -n 's/^rideze\.[a-z]*: \([0-9.]*\) \(.*\)$/\1 \2/p' | sort -n -k1,1 |
    awk -v run="$run" '
      { t = $1; $1 = ""; step = substr($0, 2)
        if (sub(/^output: [0-9-]+ [0-9:]+ /, "openvpn: ", step)) gsub(/[0-9]+/, "#", step)
        if (step ~ /^management: >STATE:/) { split(step, f, ","); step = "management: >STATE " f[2] }
        n = split(step, w, " "); step = w[1]
        for (i = 2; i <= n && i <= 6; i++) step = step " " w[i]
        if (start == "" && step == "Connect called") start = t
        if (start == "" || done || seen[step]++) next
        printf "%d %.3f %s\n", run, t - start, step
        if (step == "Connected received") done = 1 }'
}

all=$work/steps
: >"$all"
for ((i = 0; i < runs; i++)); do
  offset=$(stat -c %s "$service_log")
  QT_LOGGING_RULES=rideze.remote.debug=true setpriv --reuid="$caller" --regid=nogroup \
    --clear-groups "$helper_driver" connect "$BUS_ADDRESS" "$SERVER_ADDR" "$port" "$protocol" \
    "$USER" "$PASSWORD" 2>"$work/client.log" >/dev/null
  # The service has logged the tunnel's end too once the caller returns.
  { cat "$work/client.log"; tail -c +$((offset + 1)) "$service_log"; } | steps "$i" >>"$all"
done

echo "protocol $protocol, $runs traced connects through rideze-helper (median ms since Connect)"
awk '{ step = $3; for (i = 4; i <= NF; i++) step = step " " $i; v[step] = v[step] " " $2 }
     END { for (s in v) print s "\t" v[s] }' "$all" |
  while IFS=$'\t' read -r step values; do
    # shellcheck disable=SC2086
    med=$(printf '%s\n' $values | sort -n |
            awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
    printf '%9.3f  %s\n' "$med" "$step"
  done | sort -n
