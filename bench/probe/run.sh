#!/usr/bin/env bash
# Latency batch benchmark: our one-socket batch prober against fping, on the same 500
# addresses, in network namespaces of this script's own. Needs root, iproute2 and fping.
#
#   bench/probe/run.sh [BUILD_DIR] [RUNS]     (defaults: build/default, 3; or RUNS=N in the env)
#
# BUILD_DIR must hold the targets rideze-probe-bench and rideze-echo-responder.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${2:-${RUNS:-3}}
driver=$build/bin/rideze-probe-bench
responder=$build/tests/e2e/rideze-echo-responder
for f in "$driver" "$responder"; do
  [ -x "$f" ] || { echo "run.sh: $f missing; build rideze-probe-bench and rideze-echo-responder" >&2; exit 1; }
done
command -v fping >/dev/null || { echo "run.sh: fping not installed (scripts/install-deps.sh)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root for network namespaces" >&2; exit 1; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: RUNS must be a positive number" >&2; exit 1; }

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

# Each run times the three probers one after the other in the probe namespace, the order
# turning from run to run so that none always goes first: our batch, fping as the issue
# measures it (-i 10 by default: 10 ms between two addresses) and fping with -i 1.
fping_args=(-C 5 -p 1000 -t 1000 -q -f "$work/addresses")
run_prober() {
  local who=$1 run=$2 start
  start=$(date +%s%N)
  case $who in
    ours) ip netns exec "$probe" "$driver" "$work/addresses" > "$work/ours-$run" ;;
    fping) ip netns exec "$probe" fping "${fping_args[@]}" 2> "$work/fping-$run" || true ;;
    fping1) ip netns exec "$probe" fping -i 1 "${fping_args[@]}" 2> "$work/fping1-$run" || true ;;
  esac
  echo "$who $(( ($(date +%s%N) - start) / 1000000 ))" >> "$work/wall"
}
probers=(ours fping fping1)
: > "$work/wall"
for ((run = 1; run <= runs; run++)); do
  for ((k = 0; k < 3; k++)); do
    run_prober "${probers[(run - 1 + k) % 3]}" "$run"
  done
  echo "run $run of $runs done"
done
: > "$work/totals"
for ((run = 1; run <= runs; run++)); do
  awk '$1 != "result" { print "ours_" $1, $2 }' "$work/ours-$run" >> "$work/totals"
done
awk '{ print $1 "_ms", $2 }' "$work/wall" >> "$work/totals"

# The address table is the first run's.
awk '
  # Our averaging rule on whole milliseconds: five answers drop the slowest.
  function rule(n, vals,    i, sum, max, got) {
    sum = 0; max = -1; got = 0
    for (i = 1; i <= n; i++) if (vals[i] != "-") { v = int(vals[i]); sum += v; got++; if (v > max) max = v }
    if (got == 0) return "lost"
    if (got == n) { sum -= max; got-- }
    return int(sum / got)
  }
  function close_to(o, f) {
    return (o == "lost" && f == "lost") || (o != "lost" && f != "lost" && o != "?" && f != "?" && (o - f) <= 2 && (f - o) <= 2)
  }
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  FILENAME ~ /groups$/ { group[$1] = $2; order[++n] = $1; next }
  FILENAME ~ /ours-1$/ && $1 == "result" { ours[$2] = ($3 == 0 ? $4 : "lost"); next }
  FILENAME ~ /fping1?-1$/ && index($0, ":") {
    peer = FILENAME ~ /fping1-1$/ ? 2 : 1
    split($0, halves, ":"); addr = halves[1]; gsub(/ /, "", addr)
    m = split(halves[2], vals, " ")
    if (peer == 1) { raw[addr] = halves[2]; sub(/^ +/, "", raw[addr]) }
    fp[peer, addr] = rule(m, vals)
    next
  }
  FILENAME ~ /totals$/ { k = ++cnt[$1]; val[$1, k] = $2; next }
  END {
    printf "%-14s %-10s %8s %8s %9s  %-34s %s\n", "address", "group", "ours", "fping", "fping -i1", "fping samples", "agree"
    agree = 0; agree1 = 0
    for (i = 1; i <= n; i++) {
      a = order[i]
      o = (a in ours) ? ours[a] : "?"
      f = ((1, a) in fp) ? fp[1, a] : "?"; f1 = ((2, a) in fp) ? fp[2, a] : "?"
      ok = close_to(o, f); agree += ok; agree1 += close_to(o, f1)
      g = group[a]
      printf "%-14s %-10s %8s %8s %9s  %-34s %s\n", a, g, o, f, f1, raw[a], ok ? "yes" : "NO"
      gn[g]++
      if (o != "lost" && o != "?") { osum[g] += o; on[g]++ }
      if (f != "lost" && f != "?") { fsum[g] += f; fn[g]++ }
      if (f1 != "lost" && f1 != "?") { f1sum[g] += f1; f1n[g]++ }
    }
    print ""
    print "per group (mean of the per-address averages, first run):"
    for (g in gn) printf "  %-10s %4d addresses  ours %7.1f ms (%d answered)  fping %7.1f ms (%d)  fping -i1 %7.1f ms (%d)\n", g, gn[g], on[g] ? osum[g] / on[g] : 0, on[g], fn[g] ? fsum[g] / fn[g] : 0, fn[g], f1n[g] ? f1sum[g] / f1n[g] : 0, f1n[g]
    print ""
    printf "addresses                 %d\n", n
    printf "agree within 2 ms         %d of %d with fping, %d of %d with fping -i 1 (first run)\n", agree, n, agree1, n
    split("ours_total_ms ours_ms fping_ms fping1_ms ours_peak_threads ours_vmhwm_kb", keys, " ")
    split("our batch alone, ms|wall time, ours, ms|wall time, fping, ms|wall time, fping -i 1, ms|our peak thread count|our peak RSS (VmHWM), kB", names, "|")
    printf "%-28s %9s %9s %9s   (%d runs)\n", "", "median", "min", "max", cnt["ours_total_ms"]
    for (k = 1; k <= 6; k++) {
      key = keys[k]; c = cnt[key]; lo = ""; hi = ""
      for (r = 1; r <= c; r++) { x[r] = val[key, r] + 0; if (lo == "" || x[r] < lo) lo = x[r]; if (hi == "" || x[r] > hi) hi = x[r] }
      med[key] = median(x, c)
      printf "%-28s %9d %9d %9d\n", names[k], med[key], lo, hi
    }
    # Wall times on both sides: each includes entering the namespace and starting the program.
    printf "wall time ratio ours/fping       %.3f\n", med["ours_ms"] / med["fping_ms"]
    printf "wall time ratio ours/fping -i 1  %.3f\n", med["ours_ms"] / med["fping1_ms"]
  }
' "$work/groups" "$work/ours-1" "$work/fping-1" "$work/fping1-1" "$work/totals"
