#!/usr/bin/env bash
# Latency batch benchmark: our one-socket batch prober against fping, on the same 500
# addresses, in network namespaces of this script's own. Needs root, iproute2 and fping.
#
#   bench/probe/run.sh [BUILD_DIR]     (default: build/default)
#
# BUILD_DIR must hold the targets rideze-probe-bench and rideze-echo-responder.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
driver=$build/bin/rideze-probe-bench
responder=$build/tests/e2e/rideze-echo-responder
for f in "$driver" "$responder"; do
  [ -x "$f" ] || { echo "run.sh: $f missing; build rideze-probe-bench and rideze-echo-responder" >&2; exit 1; }
done
command -v fping >/dev/null || { echo "run.sh: fping not installed (scripts/install-deps.sh)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root for network namespaces" >&2; exit 1; }

# Host groups: namespace index, how it answers, address count. 500 addresses in all.
#   kernel    : the namespace's kernel answers at once
#   delay:N   : kernel replies off, the echo responder answers after N ms
#   silent    : kernel replies off, nobody answers
groups=("kernel 200" "delay:30 100" "delay:120 100" "silent 100")

tag=$$
probe=rzb-probe-$tag
work=$(mktemp -d)
responders=()
hosts=()

cleanup() {
  trap - EXIT INT TERM
  for pid in "${responders[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${responders[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${hosts[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  ip netns del "$probe" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$probe"
ip -n "$probe" link set lo up
: > "$work/addresses"
: > "$work/groups"
for k in "${!groups[@]}"; do
  read -r kind count <<< "${groups[$k]}"
  host=rzb-host$k-$tag
  hosts+=("$host")
  ip netns add "$host"
  ip -n "$host" link set lo up
  ip -n "$probe" link add "rzbp$k-$tag" type veth peer name "rzbh$k-$tag" netns "$host"
  ip -n "$probe" addr add "10.201.$k.1/30" dev "rzbp$k-$tag"
  ip -n "$host" addr add "10.201.$k.2/30" dev "rzbh$k-$tag"
  ip -n "$probe" link set "rzbp$k-$tag" up
  ip -n "$host" link set "rzbh$k-$tag" up
  # The group's addresses sit on the host's loopback, reached through its veth end.
  ip -n "$probe" route add "10.210.$k.0/24" via "10.201.$k.2"
  for ((i = 1; i <= count; i++)); do
    echo "addr add 10.210.$k.$i/32 dev lo"
    echo "10.210.$k.$i" >> "$work/addresses"
    echo "10.210.$k.$i $kind" >> "$work/groups"
  done > "$work/batch-$k"
  ip -n "$host" -batch "$work/batch-$k"
  if [ "$kind" = kernel ]; then
    ip netns exec "$host" sysctl -qw net.ipv4.icmp_echo_ignore_all=0
  else
    ip netns exec "$host" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
  fi
  if [[ $kind == delay:* ]]; then
    ip netns exec "$host" "$responder" --delay-ms "${kind#delay:}" > "$work/ready-$k" &
    responders+=($!)
    for _ in $(seq 50); do grep -q ready "$work/ready-$k" && break; sleep 0.1; done
    grep -q ready "$work/ready-$k" || { echo "run.sh: echo responder in $host did not start" >&2; exit 1; }
  fi
done
total=$(wc -l < "$work/addresses")
echo "namespaces ready: $total addresses in ${#groups[@]} host namespaces"

# Ours first, then fping, one after the other in the same probe namespace.
ip netns exec "$probe" "$driver" "$work/addresses" > "$work/ours"
fping_start=$(date +%s%N)
ip netns exec "$probe" fping -C 5 -p 1000 -t 1000 -q -f "$work/addresses" 2> "$work/fping" || true
fping_ms=$(( ($(date +%s%N) - fping_start) / 1000000 ))

awk -v fping_ms="$fping_ms" '
  # Our averaging rule on whole milliseconds: five answers drop the slowest.
  function rule(n, vals,    i, sum, max, got) {
    sum = 0; max = -1; got = 0
    for (i = 1; i <= n; i++) if (vals[i] != "-") { v = int(vals[i]); sum += v; got++; if (v > max) max = v }
    if (got == 0) return "lost"
    if (got == n) { sum -= max; got-- }
    return int(sum / got)
  }
  FILENAME ~ /groups$/ { group[$1] = $2; order[++n] = $1; next }
  FILENAME ~ /ours$/ && $1 == "result" { ours[$2] = ($3 == 0 ? $4 : "lost"); next }
  FILENAME ~ /ours$/ { stat[$1] = $2; next }
  FILENAME ~ /fping$/ && index($0, ":") {
    split($0, halves, ":"); addr = halves[1]; gsub(/ /, "", addr)
    m = split(halves[2], vals, " ")
    raw[addr] = halves[2]; sub(/^ +/, "", raw[addr])
    fp[addr] = rule(m, vals)
  }
  END {
    printf "%-14s %-10s %8s %8s  %-34s %s\n", "address", "group", "ours", "fping", "fping samples", "agree"
    agree = 0
    for (i = 1; i <= n; i++) {
      a = order[i]
      o = (a in ours) ? ours[a] : "?"; f = (a in fp) ? fp[a] : "?"
      ok = (o == "lost" && f == "lost") || (o != "lost" && f != "lost" && o != "?" && f != "?" && (o - f) <= 2 && (f - o) <= 2)
      agree += ok
      g = group[a]
      printf "%-14s %-10s %8s %8s  %-34s %s\n", a, g, o, f, raw[a], ok ? "yes" : "NO"
      cnt[g]++; if (o != "lost" && o != "?") { osum[g] += o; on[g]++ } if (f != "lost" && f != "?") { fsum[g] += f; fn[g]++ }
    }
    print ""
    print "per group (mean of the per-address averages):"
    for (g in cnt) printf "  %-10s %4d addresses  ours %7.1f ms (%d answered)  fping %7.1f ms (%d answered)\n", g, cnt[g], on[g] ? osum[g] / on[g] : 0, on[g], fn[g] ? fsum[g] / fn[g] : 0, fn[g]
    print ""
    printf "addresses                 %d\n", n
    printf "agree within 2 ms         %d of %d\n", agree, n
    printf "total time, ours          %d ms\n", stat["total_ms"]
    printf "total time, fping         %d ms\n", fping_ms
    printf "time ratio ours/fping     %.3f\n", stat["total_ms"] / fping_ms
    printf "our peak thread count     %d\n", stat["peak_threads"]
    printf "our peak RSS (VmHWM)      %d kB\n", stat["vmhwm_kb"]
  }
' "$work/groups" "$work/ours" "$work/fping"
