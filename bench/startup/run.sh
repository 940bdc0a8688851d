#!/usr/bin/env bash
# Start-up benchmark: the client against two peers on the same display, RUNS times each,
# alternating: a Qt Widgets program that only shows a window of the same size
# (rideze-minimal-qt), and a Qt program showing one web view of the page the main window's
# pane shows, from the same account service, in a window of the main window's size
# (rideze-minimal-web). For the client: time from process start to the update window and to
# the login window, resident memory when the login window appears and a second after the main
# window appeared (the demo user logs in automatically), and whether the web engine's library
# is mapped at each. For the peers: time to their window, and their memory a second later.
# The login window comes after the update window's fixed 2-second wait for the service's
# answer: its ratio is to "peer window + 2 s".
#
#   bench/startup/run.sh [BUILD_DIR] [RUNS]      (defaults: build/default, 10)
#
# BUILD_DIR must hold rideze, rideze-web.so, rideze-account, rideze-minimal-qt and
# rideze-minimal-web (and skin.dll, language/).
# Needs root (for the network namespace) and Xvfb, or set QT_QPA_PLATFORM=offscreen. The
# client's own folders (XDG) are in the work directory.
# Everything runs in a network namespace of its own with only a loopback device: the account
# service listens there, and the latency probes of the main window reach nobody.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${2:-10}
bin=$build/bin
for f in rideze rideze-web.so rideze-account rideze-minimal-qt rideze-minimal-web skin.dll; do
  [ -e "$bin/$f" ] || { echo "run.sh: $bin/$f missing" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root" >&2; exit 1; }

work=$(mktemp -d)
ns=rzb-start-$$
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
  command -v Xvfb >/dev/null || { echo "run.sh: Xvfb missing (or set QT_QPA_PLATFORM=offscreen)" >&2; exit 1; }
  display=:$((90 + $$ % 9))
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

app=$work/app
home=$work/home
mkdir -p "$app/config" "$home/config/rideze"
mkdir -m 700 "$home/run"
ln -s "$bin/skin.dll" "$app/skin.dll"
ln -s "$bin/language" "$app/language"
# The demo user, remembered and logging in by itself.
printf '[Setting]\nusername=demo\npassword=%s\nrember_pw=1\nauto_login=1\nlanguage=eng\n' \
  "$(printf demo123 | base64)" > "$work/config.ini"

# The namespace is the benchmark's own: any port is free there.
service=127.0.0.1:18080
ip netns exec "$ns" "$bin/rideze-account" --data "$root/data/account/demo.json" \
  --listen "$service" --write-version-ini "$app/config/version.ini" \
  --signing-key "$root/data/account/update-signing-demo.pem" > "$work/account.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$app/config/version.ini" ] && break; sleep 0.05; done
[ -s "$app/config/version.ini" ] || { echo "run.sh: the account service did not start" >&2; exit 1; }
# The page of the main window's pane (the portal), without the client's session query.
page=http://$service/windows/right.php

now() { date +%s%N; }
# Field 2 or 3 of the line starting with $2 in file $1.
field() { awk -v l="$2" -v f="$3" '$1 == l {print $f; exit}' "$1"; }
wait_for() {  # file label seconds
  for _ in $(seq $(($3 * 20))); do
    grep -q "^$2 " "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# "median (min-max)" of the numbers given.
spread() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {
  m = (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%s (%s-%s)", m, a[1], a[NR]}'; }

update_ms=(); login_ms=(); login_kb=(); main_kb=(); peer_ms=(); peer_kb=(); web_ms=(); web_kb=()
update_cpu=(); peer_cpu=()
login_web=(); main_web=()
for ((i = 0; i < runs; i++)); do
  # The client: update window, login window, then the main window after the automatic login.
  times=$work/client-$i
  cp "$work/config.ini" "$home/config/rideze/config.ini"
  start=$(now)
  ip netns exec "$ns" env RIDEZE_STARTUP_TIMES="$times" XDG_RUNTIME_DIR="$home/run" \
    XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" \
    XDG_DATA_HOME="$home/data" \
    "$bin/rideze" --app-dir "$app" >/dev/null 2>&1 &
  client=$!
  if ! wait_for "$times" "QexFrame+1s" 60; then
    echo "run.sh: run $i: the client did not reach the main window" >&2
    kill "$client" 2>/dev/null || true; wait "$client" 2>/dev/null || true
    exit 1
  fi
  kill "$client"; wait "$client" 2>/dev/null || true
  update_ms+=($(( ($(field "$times" UpdateFrame 2) - start) / 1000000 )))
  update_cpu+=($(( $(field "$times" UpdateFrame 5) / 100 )))
  login_ms+=($(( ($(field "$times" LoginFrame 2) - start) / 1000000 )))
  login_kb+=("$(field "$times" LoginFrame 3)")
  main_kb+=("$(field "$times" QexFrame+1s 3)")
  login_web+=("$(field "$times" LoginFrame 4)")
  main_web+=("$(field "$times" QexFrame+1s 4)")

  # The peer.
  times=$work/peer-$i
  start=$(now)
  ip netns exec "$ns" "$bin/rideze-minimal-qt" "$times" >/dev/null 2>&1
  peer_ms+=($(( ($(field "$times" window 2) - start) / 1000000 )))
  peer_cpu+=($(( $(field "$times" window 4) / 100 )))
  peer_kb+=("$(field "$times" window+1s 3)")

  # The web peer.
  times=$work/web-$i
  start=$(now)
  ip netns exec "$ns" "$bin/rideze-minimal-web" "$times" "$page" >/dev/null 2>&1
  web_ms+=($(( ($(field "$times" window 2) - start) / 1000000 )))
  web_kb+=("$(field "$times" window+1s 3)")
done

m() { printf '%s\n' "$@" | median; }
mu=$(m "${update_ms[@]}"); ml=$(m "${login_ms[@]}"); mlk=$(m "${login_kb[@]}")
mmk=$(m "${main_kb[@]}"); mp=$(m "${peer_ms[@]}"); mpk=$(m "${peer_kb[@]}")
mw=$(m "${web_ms[@]}"); mwk=$(m "${web_kb[@]}")
muc=$(m "${update_cpu[@]}"); mpc=$(m "${peer_cpu[@]}")
count() { local n=0 v; for v in "${@:2}"; do [ "$v" = "$1" ] && n=$((n + 1)); done; echo $n; }
echo "platform $platform, $runs runs each, alternating; median (min-max)"
echo "client: update window after $(spread "${update_ms[@]}") ms, login window after $(spread "${login_ms[@]}") ms"
echo "client: resident $(spread "${login_kb[@]}") kB with the login window, $(spread "${main_kb[@]}") kB with the main window"
echo "client: web engine mapped with the login window in $(count web "${login_web[@]}")/$runs runs, with the main window in $(count web "${main_web[@]}")/$runs"
echo "minimal Qt Widgets program: window after $(spread "${peer_ms[@]}") ms, resident $(spread "${peer_kb[@]}") kB"
echo "processor time to the first window (0.1 ms): client $(spread "${update_cpu[@]}"), Qt peer $(spread "${peer_cpu[@]}")"
echo "minimal web view program: window after $(spread "${web_ms[@]}") ms, resident $(spread "${web_kb[@]}") kB"
awk -v uc="$muc" -v pc="$mpc" -v u="$mu" -v l="$ml" -v p="$mp" -v lk="$mlk" -v mk="$mmk" -v pk="$mpk" -v wk="$mwk" 'BEGIN {
  printf "ratio first window (update window / Qt peer): %.2f (goal <= 1.5)\n", u / p
  printf "ratio processor time to the first window (client / Qt peer): %.2f\n", uc / pc
  printf "ratio login window / (Qt peer window + 2000 ms): %.2f\n", l / (p + 2000)
  printf "ratio memory, login window / Qt peer: %.2f (goal <= 2)\n", lk / pk
  printf "ratio memory, main window / web peer: %.2f (goal <= 1.3); main window / Qt peer: %.2f\n", mk / wk, mk / pk
}'
