#!/usr/bin/env bash
# Route batch benchmark: rideze-route adding and removing the 7,456 prefixes of the shipped
# route files (addroute.tem, delroute.tem) against `ip -batch` doing the same, in a network
# namespace of this script's own. Needs root and iproute2.
#
#   bench/route/run.sh [BUILD_DIR] [RUNS]     (defaults: build/default, 10; or RUNS=N in the env)
#
# BUILD_DIR should be a Release tree holding the targets rideze-route and rideze_data.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${2:-${RUNS:-10}}
routedir=$build/bin/route
tool=$routedir/rideze-route
list=$root/data/route/china_ip_list.txt
for f in "$tool" "$routedir/addroute.tem" "$routedir/delroute.tem"; do
  [ -e "$f" ] || { echo "run.sh: $f missing; build rideze-route and rideze_data" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root for network namespaces" >&2; exit 1; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: RUNS must be a positive number" >&2; exit 1; }

ns=rzb-route-$$
work=$(mktemp -d)
cleanup() {
  trap - EXIT INT TERM
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# An uplink with a default route via 10.77.0.1 (nobody answers there: nothing is sent).
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add rzb0 type veth peer name rzb1
ip -n "$ns" addr add 10.77.0.2/24 dev rzb0
ip -n "$ns" link set rzb0 up
ip -n "$ns" link set rzb1 up
ip -n "$ns" route add default via 10.77.0.1

grep -v '^[[:space:]]*$' "$list" | awk '{ print "route add " $1 " via 10.77.0.1" }' > "$work/add.batch"
grep -v '^[[:space:]]*$' "$list" | awk '{ print "route del " $1 }' > "$work/del.batch"
count=$(wc -l < "$work/add.batch")
baseline=$(ip -n "$ns" -4 route show table all)

# Runs "$@" inside the namespace and prints its wall time in microseconds; with
# measure=cpu, the CPU time (user + system) of the program alone, from perf's task-clock.
# nsenter joins only the network namespace: `ip netns exec` also sets up a mount namespace,
# which costs more than some of the figures measured here and tells nothing about routes.
measure=wall
timed() {
  local start end
  if [ "$measure" = cpu ]; then
    nsenter --net="/run/netns/$ns" perf stat -x, -e task-clock -o "$work/perf" -- "$@" > "$work/out" 2>&1 ||
      { cat "$work/out" >&2; exit 1; }
    awk -F, '$3 == "task-clock" { printf "%d\n", $1 * 1000 }' "$work/perf"
    return
  fi
  start=$(date +%s%N)
  nsenter --net="/run/netns/$ns" "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

check_added() {
  local n
  n=$(ip -n "$ns" -4 route show table main | grep -v '^default' | grep -c ' via 10.77.0.1 dev rzb0' || true)
  [ "$n" -eq "$count" ] || { echo "run.sh: $1 left $n of $count routes" >&2; exit 1; }
}
check_removed() {
  [ "$(ip -n "$ns" -4 route show table all)" = "$baseline" ] ||
    { echo "run.sh: $1 did not restore the table" >&2; exit 1; }
}

ours() {
  local add del
  add=$(cd "$routedir" && timed "$tool" SetRoutes /STATIC_FILE_NAME addroute.tem /DONT_REQUIRE_URL/IPHLPAPI_ACCESS_DENIED_OK)
  check_added rideze-route
  del=$(cd "$routedir" && timed "$tool" SetRoutes /STATIC_FILE_NAME delroute.tem /DONT_REQUIRE_URL/IPHLPAPI_ACCESS_DENIED_OK)
  check_removed rideze-route
  echo "ours $add $del" >> "$work/$measure"
}
theirs() {
  local add del
  add=$(timed ip -batch "$work/add.batch")
  check_added "ip -batch"
  del=$(timed ip -batch "$work/del.batch")
  check_removed "ip -batch"
  echo "ip $add $del" >> "$work/$measure"
}

# The cost of entering the namespace alone, which both sides pay.
for _ in $(seq "$runs"); do timed true; done > "$work/enter"

echo "namespace ready: $count prefixes, $runs runs each, alternating which goes first"
: > "$work/wall"
for ((i = 1; i <= runs; i++)); do
  if ((i % 2)); then ours; theirs; else theirs; ours; fi
done
# On a loaded machine the wall times mostly measure waiting for a CPU; the CPU time each
# program uses is steadier. A second pass measures it where perf is installed.
: > "$work/cpu"
if command -v perf > /dev/null && perf stat -x, -e task-clock -o /dev/null true 2> /dev/null; then
  measure=cpu
  for ((i = 1; i <= runs; i++)); do
    if ((i % 2)); then ours; theirs; else theirs; ours; fi
  done
fi

awk -v runs="$runs" -v count="$count" '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  FILENAME ~ /enter$/ { enter[++ne] = $1; next }
  FILENAME ~ /cpu$/ { k = ++nc[$1]; cpu[$1, k] = $2 + $3; next }
  { k = ++n[$1]; add[$1, k] = $2; del[$1, k] = $3; both[$1, k] = $2 + $3 }
  END {
    for (s in n) {
      for (k = 1; k <= n[s]; k++) { a[k] = add[s, k]; d[k] = del[s, k]; b[k] = both[s, k] }
      madd[s] = median(a, n[s]); mdel[s] = median(d, n[s]); mboth[s] = median(b, n[s])
      lo[s] = b[1]; hi[s] = b[n[s]]  # b is sorted by median()
    }
    printf "%-22s %12s %12s %12s %19s\n", "median wall time (ms)", "add", "delete", "add+delete", "add+delete min-max"
    printf "%-22s %12.1f %12.1f %12.1f %9.1f-%-9.1f\n", "rideze-route", madd["ours"] / 1000, mdel["ours"] / 1000, mboth["ours"] / 1000, lo["ours"] / 1000, hi["ours"] / 1000
    printf "%-22s %12.1f %12.1f %12.1f %9.1f-%-9.1f\n", "ip -batch", madd["ip"] / 1000, mdel["ip"] / 1000, mboth["ip"] / 1000, lo["ip"] / 1000, hi["ip"] / 1000
    printf "%-22s %12.3f %12.3f %12.3f\n", "ratio ours/ip", madd["ours"] / madd["ip"], mdel["ours"] / mdel["ip"], mboth["ours"] / mboth["ip"]
    e = median(enter, ne)
    printf "entering the namespace alone (in every figure above): %.1f ms median\n", e / 1000
    printf "ratio ours/ip of add+delete without it (twice %.1f ms off each side): %.3f\n", e / 1000, (mboth["ours"] - 2 * e) / (mboth["ip"] - 2 * e)
    if (nc["ours"] > 0 && nc["ip"] > 0) {
      for (s in nc) {
        for (k = 1; k <= nc[s]; k++) c[k] = cpu[s, k]
        mcpu[s] = median(c, nc[s]); clo[s] = c[1]; chi[s] = c[nc[s]]
      }
      printf "median CPU time of add+delete (ms, perf task-clock): rideze-route %.1f (%.1f-%.1f), ip -batch %.1f (%.1f-%.1f), ratio %.3f\n", mcpu["ours"] / 1000, clo["ours"] / 1000, chi["ours"] / 1000, mcpu["ip"] / 1000, clo["ip"] / 1000, chi["ip"] / 1000, mcpu["ours"] / mcpu["ip"]
    }
    printf "routes per run: %d, runs each: %d\n", count, runs
  }
' "$work/enter" "$work/wall" "$work/cpu"
