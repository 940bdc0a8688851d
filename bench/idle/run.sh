#!/usr/bin/env bash
# Idle wake-ups: the window program at its main window (the demo user logs in by itself) and
# the service beside it, both left alone with no tunnel and nobody watching its details. For
# each it counts the context switches of its threads (voluntary and not,
# /proc/PID/task/*/status) over SECONDS and prints them per second, with the threads that
# started or ended meanwhile (an ended thread's switches are not counted). An idle process that
# sleeps until something happens stays at 0.
#
#   bench/idle/run.sh [BUILD_DIR] [SECONDS]      (defaults: build/default, 30)
#
# BUILD_DIR must hold rideze, rideze-web.so, rideze-account, rideze-helper-test and skin.dll
# (and language/). Needs root (for the network namespace) and dbus-daemon; QT_QPA_PLATFORM
# defaults to offscreen. Everything runs in a network namespace of its own with only a
# loopback device, the service on a private bus of the script's own that the window program
# takes for its system bus; the window program's folders (XDG) are in the work directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
seconds=${2:-30}
bin=$build/bin
for f in rideze rideze-web.so rideze-account rideze-helper-test skin.dll; do
  [ -e "$bin/$f" ] || { echo "run.sh: $bin/$f missing" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root" >&2; exit 1; }
command -v dbus-daemon >/dev/null || { echo "run.sh: dbus-daemon missing" >&2; exit 1; }

work=$(mktemp -d)
ns=rzb-idle-$$
pids=()
cleanup() {
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns"
ip -n "$ns" link set lo up

app=$work/app
home=$work/home
mkdir -p "$app/config" "$home/config/rideze" "$work/run"
mkdir -m 700 "$home/run"
ln -s "$bin/skin.dll" "$app/skin.dll"
ln -s "$bin/language" "$app/language"
printf '[Setting]\nusername=demo\npassword=%s\nrember_pw=1\nauto_login=1\nlanguage=eng\n' \
  "$(printf demo123 | base64)" > "$home/config/rideze/config.ini"

# The bus: a session-type daemon on a socket of the work directory.
bus=unix:path=$work/bus
dbus-daemon --session --nofork --nopidfile --address="$bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done

ip netns exec "$ns" "$bin/rideze-helper-test" --app-dir "$app" --run-dir "$work/run" \
  --bus "$bus" --authorization allow > "$work/helper.log" 2>&1 &
pids+=($!)
helper=$!

service=127.0.0.1:18080
ip netns exec "$ns" "$bin/rideze-account" --data "$root/data/account/demo.json" \
  --listen "$service" --write-version-ini "$app/config/version.ini" \
  --signing-key "$root/data/account/update-signing-demo.pem" > "$work/account.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$app/config/version.ini" ] && break; sleep 0.05; done
[ -s "$app/config/version.ini" ] || { echo "run.sh: the account service did not start" >&2; exit 1; }

times=$work/client-times
ip netns exec "$ns" env QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" \
  DBUS_SYSTEM_BUS_ADDRESS="$bus" DBUS_SESSION_BUS_ADDRESS=disabled: \
  RIDEZE_STARTUP_TIMES="$times" XDG_RUNTIME_DIR="$home/run" \
  XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" \
  XDG_DATA_HOME="$home/data" \
  "$bin/rideze" --app-dir "$app" >/dev/null 2>&1 &
pids+=($!)
client=$!
for _ in $(seq 1200); do grep -q "^QexFrame+1s " "$times" 2>/dev/null && break; sleep 0.05; done
grep -q "^QexFrame+1s " "$times" 2>/dev/null ||
  { echo "run.sh: the client did not reach the main window" >&2; exit 1; }

# The process under `ip netns exec` is the program itself (exec), so the pids are theirs.
snapshot() {  # pid: "tid switches name" for each of its threads now
  for status in /proc/"$1"/task/*/status; do
    awk -v tid="$(basename "$(dirname "$status")")" \
      '/^Name:/ {name = $2} /^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2}
       END {print tid, n + 0, name}' "$status"
  done 2>/dev/null
}
# The switches between two snapshots: of each thread there both times the difference, of one
# that started since all of its own; "switches threads-started threads-ended".
difference() {
  awk 'NR == FNR {before[$1] = $2; next}
       {n += $2 - (($1 in before) ? before[$1] : 0); if (!($1 in before)) started++; seen[$1] = 1}
       END {for (t in before) if (!(t in seen)) ended++; print n + 0, started + 0, ended + 0}' "$1" "$2"
}
report() {  # name before after
  read -r n started ended < <(difference "$2" "$3")
  printf '%s: %d threads, %d switches (%s per second); threads started %d, ended %d\n' \
    "$1" "$(wc -l < "$3")" "$n" "$(awk -v n="$n" -v s="$seconds" 'BEGIN {printf "%.2f", n / s}')" \
    "$started" "$ended"
  # Which threads woke.
  awk 'NR == FNR {before[$1] = $2; next}
       {d = $2 - (($1 in before) ? before[$1] : 0); if (d > 0) printf "  %s (%s): %d\n", $3, $1, d}' \
    "$2" "$3"
}

# The latency probes of the first window and the start's own work settle first (SETTLE
# seconds, default 40: idle worker threads end 30 s after their last task).
sleep "${SETTLE:-40}"
snapshot "$client" > "$work/c0"; snapshot "$helper" > "$work/h0"
sleep "$seconds"
snapshot "$client" > "$work/c1"; snapshot "$helper" > "$work/h1"
printf 'platform %s, %s s idle at the main window, no tunnel, nobody watching\n' \
  "${QT_QPA_PLATFORM:-offscreen}" "$seconds"
report 'rideze (window program)' "$work/c0" "$work/c1"
report 'rideze-helper (service)' "$work/h0" "$work/h1"
