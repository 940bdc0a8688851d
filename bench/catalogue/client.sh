#!/usr/bin/env bash
# The real client logging in to a catalogue of SERVERS servers against the same client logging
# in to the demo's catalogue, RUNS times each, alternating. The demo user is remembered and
# logs in by itself; for each run: time from the login window to the main window, the main
# window's resident memory a second after it appeared, and the process's peak resident size
# (VmHWM) then and SETTLE seconds later (environment, default 10: the latency batch of the
# list has ended by then).
#
#   bench/catalogue/client.sh [BUILD_DIR] [RUNS] [SERVERS]   (defaults: build/default, 5, 10000)
#
# BUILD_DIR must hold rideze and rideze-account (and skin.dll, language/). Needs root (for the
# network namespace), python3, and Xvfb unless QT_QPA_PLATFORM is set (e.g. offscreen).
# Everything runs in a network namespace with only a loopback device; the large catalogue's
# servers lie in 127.0.0.0/8, so its latency batch stays there.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${2:-5}
servers=${3:-10000}
bin=$build/bin
for f in rideze rideze-account skin.dll; do
  [ -e "$bin/$f" ] || { echo "client.sh: $bin/$f missing" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "client.sh: needs root" >&2; exit 1; }

work=$(mktemp -d)
ns=rzb-cat-$$
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "${QT_QPA_PLATFORM:-}" ]; then
  command -v Xvfb >/dev/null || { echo "client.sh: Xvfb missing (or set QT_QPA_PLATFORM=offscreen)" >&2; exit 1; }
  display=:$((80 + $$ % 9))
  Xvfb "$display" -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  platform="xcb on Xvfb"
else
  platform=$QT_QPA_PLATFORM
fi

ip netns add "$ns"
ip -n "$ns" link set lo up

# The demo's data with its servers followed by generated ones up to SERVERS, in the demo's
# areas, on addresses 127.a.b.c.
python3 - "$root/data/account/demo.json" "$work/large.json" "$servers" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
demo = data["servers"]
areas = sorted({s["area"] for s in demo})
for i in range(int(sys.argv[3]) - len(demo)):
    data["servers"].append({
        "area": areas[i % len(areas)], "name": "Server %d" % i,
        "address": "127.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 1 + i % 250),
        "description": "Line %d backbone" % i, "allow": 1, "online": i % 230, "max": 200,
        "protocols": ["OVPN-UDP=1194", "OVPN-TCP=443-450", "PPTP=1723"]})
json.dump(data, open(sys.argv[2], "w"), ensure_ascii=False)
PY

printf '[Setting]\nusername=demo\npassword=%s\nrember_pw=1\nauto_login=1\nlanguage=eng\n' \
  "$(printf demo123 | base64)" > "$work/config.ini"

now() { date +%s%N; }
field() { awk -v l="$2" -v f="$3" '$1 == l {print $f; exit}' "$1"; }
wait_for() {  # file label seconds
  for _ in $(seq $(($3 * 20))); do
    grep -q "^$2 " "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
spread() { sort -n | awk '{a[NR]=$1} END {printf "%s-%s", a[1], a[NR]}'; }

# One run of the client against the account service serving $1; prints "ms rss_kb hwm_kb".
run_client() {
  local data=$1 tag=$2 app=$work/app-$2 home=$work/home-$2
  rm -rf "$app" "$home"
  mkdir -p "$app/config" "$home/config/rideze"
  mkdir -m 700 "$home/run"
  ln -s "$bin/skin.dll" "$app/skin.dll"
  ln -s "$bin/language" "$app/language"
  cp "$work/config.ini" "$home/config/rideze/config.ini"
  ip netns exec "$ns" "$bin/rideze-account" --data "$data" --listen 127.0.0.1:0 \
    --write-version-ini "$app/config/version.ini" \
    --signing-key "$root/data/account/update-signing-demo.pem" > "$work/account.out" 2>/dev/null &
  local account=$!
  for _ in $(seq 100); do [ -s "$app/config/version.ini" ] && break; sleep 0.05; done
  local times=$work/times-$tag
  rm -f "$times"
  ip netns exec "$ns" env RIDEZE_STARTUP_TIMES="$times" XDG_RUNTIME_DIR="$home/run" \
    XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" \
    XDG_DATA_HOME="$home/data" \
    "$bin/rideze" --app-dir "$app" >/dev/null 2>&1 &
  local client=$!
  if ! wait_for "$times" "QexFrame+1s" 120; then
    echo "client.sh: $tag: the client did not reach the main window" >&2
    kill "$client" "$account" 2>/dev/null || true; wait "$client" "$account" 2>/dev/null || true
    exit 1
  fi
  local hwm late
  hwm=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$client/status")
  sleep "${SETTLE:-10}"
  late=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$client/status")
  kill "$client"; wait "$client" 2>/dev/null || true
  kill "$account"; wait "$account" 2>/dev/null || true
  echo "$(( ($(field "$times" QexFrame 2) - $(field "$times" LoginFrame 2)) / 1000000 ))" \
    "$(field "$times" QexFrame+1s 3)" "$hwm" "$late"
}

small_ms=(); small_rss=(); small_hwm=(); small_late=()
large_ms=(); large_rss=(); large_hwm=(); large_late=()
for ((i = 0; i < runs; i++)); do
  read -r ms rss hwm late < <(run_client "$root/data/account/demo.json" "small-$i")
  small_ms+=("$ms"); small_rss+=("$rss"); small_hwm+=("$hwm"); small_late+=("$late")
  read -r ms rss hwm late < <(run_client "$work/large.json" "large-$i")
  large_ms+=("$ms"); large_rss+=("$rss"); large_hwm+=("$hwm"); large_late+=("$late")
done

m() { printf '%s\n' "$@" | median; }
s() { printf '%s\n' "$@" | spread; }
echo "platform $platform, $runs runs each, alternating (medians, spread min-max)"
echo "demo catalogue: login window -> main window $(m "${small_ms[@]}") ms ($(s "${small_ms[@]}")), resident $(m "${small_rss[@]}") kB, peak $(m "${small_hwm[@]}") kB ($(s "${small_hwm[@]}"))"
echo "$servers servers: login window -> main window $(m "${large_ms[@]}") ms ($(s "${large_ms[@]}")), resident $(m "${large_rss[@]}") kB, peak $(m "${large_hwm[@]}") kB ($(s "${large_hwm[@]}"))"
echo "peak ${SETTLE:-10} s later: demo $(m "${small_late[@]}") kB ($(s "${small_late[@]}")), $servers servers $(m "${large_late[@]}") kB ($(s "${large_late[@]}"))"
awk -v a="$(m "${large_ms[@]}")" -v b="$(m "${small_ms[@]}")" -v p="$(m "${large_hwm[@]}")" \
    -v q="$(m "${small_hwm[@]}")" -v pl="$(m "${large_late[@]}")" -v ql="$(m "${small_late[@]}")" 'BEGIN {
  printf "ratio time large / demo: %.2f; ratio peak large / demo: %.2f (%.2f later)\n", a / b, p / q, pl / ql
}'
