#!/usr/bin/env bash
# Idle benchmark: the CPU time and the context switches (wake-ups) of the
# whole process tree over a quiet minute, with the stand-in server installed
# and running, for the launcher and for the bare WebKitGTK window (the
# launcher's WebKit settings, a static page), each with its window shown and
# then hidden (closed: both only hide). The server itself is not in either
# tree. Interleaved; prints each figure and the ratios (target with the
# window shown: CPU at most 2x the bare window's). Uses build/dev.
#   PELORIN_BENCH_IDLE_S   seconds measured per figure (60)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BENCH_BUILD:-$root/build/dev}"
seconds="${PELORIN_BENCH_IDLE_S:-60}"

if [[ "${1:-}" != --inside ]]; then
  for bin in pelorin-desktop bare-webview plctl bench-close-window; do
    [[ -x $build/$bin ]] || { echo "idle: $build/$bin is missing (make build-dev)" >&2; exit 1; }
  done
  command -v xdotool >/dev/null || { echo "idle: xdotool is missing" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" --inside
fi

profile="$(mktemp -d)"
mkdir -p "$profile"/{home,data,config,cache} && mkdir -m 700 "$profile/run"
export HOME="$profile/home" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
  XDG_CACHE_HOME="$profile/cache" XDG_RUNTIME_DIR="$profile/run" PELORIN_HOME="$profile/home/pelorin" \
  PELORIN_TELEMETRY=0 PELORIN_DESKTOP_TELEMETRY_URL=http://127.0.0.1:9/
instance="$PELORIN_HOME/instances/desktop"
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  "$build/plctl" stop --dir "$instance" --output json >/dev/null 2>&1 || true
  rm -rf "$profile"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 6000))
"$build/plctl" install --dir "$instance" --driver native --name desktop --yes --port "$port" \
  --plugin-debug-port $((port + 6000)) --output json >/dev/null 2>&1
"$build/plctl" start --dir "$instance" --output json >/dev/null 2>&1
echo "stand-in server running on port $port"

# The pids of the tree under $1.
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END { keep[root] = 1; for (grew = 1; grew;) { grew = 0; for (p in parent) if (!keep[p] && keep[parent[p]]) { keep[p] = 1; grew = 1 } }
          for (p in keep) print p }'
}
# "<pid> <cpu ticks> <context switches>" for each process of the tree of $1.
usage() {
  local pid
  for pid in $(tree "$1"); do
    [[ -r /proc/$pid/stat ]] || continue
    echo "$pid $(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$pid/stat" 2>/dev/null || echo 0)" \
      "$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "/proc/$pid/status" 2>/dev/null || echo 0)"
  done
}
hz=$(getconf CLK_TCK)

# Measures the tree of $1 for $seconds: prints "<cpu %> <switches per minute>".
# Each process counts from the first sample, or from its start when it came
# later; one that ended meanwhile is not counted.
measure() {
  usage "$1" >"$profile/before"
  sleep "$seconds"
  usage "$1" >"$profile/after"
  awk -v hz="$hz" -v secs="$seconds" '
    NR == FNR { t0[$1] = $2; s0[$1] = $3; next }
    { t += $2 - t0[$1]; s += $3 - s0[$1] }
    END { printf "%.3f %.0f\n", 100 * t / hz / secs, s * 60 / secs }' "$profile/before" "$profile/after"
}

window_of() {
  for _ in $(seq 200); do
    local id
    id="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)"
    [[ -n $id ]] && { echo "$id"; return; }
    sleep 0.1
  done
  return 1
}

# Starts a side, lets it settle, measures shown, closes (hides), measures hidden.
declare -A result
run_side() {
  local side=$1 title=$2
  shift 2
  "$@" >/dev/null 2>&1 &
  app_pid=$!
  local id
  id="$(window_of "$title")" || { echo "idle: no $side window" >&2; exit 1; }
  sleep 5
  result[$side-shown]="$(measure "$app_pid")"
  "$build/bench-close-window" "$id"
  sleep 2
  result[$side-hidden]="$(measure "$app_pid")"
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

page="data:text/html,<!doctype html><title>Bare</title><body style='font-family:sans-serif'><h1>Bare web view</h1><p>A static page.</p>"
run_side launcher "Pelorin Desktop" "$build/pelorin-desktop"
run_side bare "Bare web view" "$build/bare-webview" "Bare web view" "$page"

echo "idle over ${seconds} s, whole process tree (server not included)"
printf '%-22s %10s %14s\n' "" "CPU %" "switches/min"
for key in launcher-shown bare-shown launcher-hidden bare-hidden; do
  read -r cpu sw <<<"${result[$key]}"
  printf '%-22s %10s %14s\n' "$key" "$cpu" "$sw"
done
read -r lc ls <<<"${result[launcher-shown]}"
read -r bc bs <<<"${result[bare-shown]}"
read -r lhc lhs <<<"${result[launcher-hidden]}"
read -r bhc bhs <<<"${result[bare-hidden]}"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
echo "shown:  CPU ratio $(ratio "$lc" "$bc") (target <= 2.0), wake-up ratio $(ratio "$ls" "$bs")"
echo "hidden: CPU ratio $(ratio "$lhc" "$bhc"), wake-up ratio $(ratio "$lhs" "$bhs")"
