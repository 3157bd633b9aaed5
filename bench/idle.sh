#!/usr/bin/env bash
# Idle benchmark: the CPU time and the wake-ups of each side's own process
# tree (every thread of every process below the side's first process) over a
# quiet stretch, with the stand-in server installed and running, for the
# launcher and for the bare WebKitGTK window (the launcher's WebKit settings,
# a static page), each with its window shown and then hidden (closed: both
# only hide). The server itself is in neither tree. The sides start in turn,
# several rounds, the first side alternating; each settles before it is
# measured. Prints each round, the medians, the ratios (target with the
# window shown: CPU at most 2x the bare window's), and the launcher's cost
# per status poll (the panel polls every 2 s): its own, and above the bare
# window's. A wake-up is a voluntary context switch: a thread that slept and
# was woken. Threads that end while measured are not counted. Uses build/dev.
#   PELORIN_BENCH_IDLE_S        seconds measured per figure (40)
#   PELORIN_BENCH_IDLE_SETTLE_S seconds a side settles before it is measured (20)
#   PELORIN_BENCH_IDLE_ROUNDS   rounds (3)
#   PELORIN_BENCH_CPUS          CPU list both sides are pinned to (taskset -c), e.g. 2,3
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BENCH_BUILD:-$root/build/dev}"
seconds="${PELORIN_BENCH_IDLE_S:-40}"
settle="${PELORIN_BENCH_IDLE_SETTLE_S:-20}"
rounds="${PELORIN_BENCH_IDLE_ROUNDS:-3}"
cpus="${PELORIN_BENCH_CPUS:-}"
poll_s=2
source "$root/bench/lib/proc_tree.sh"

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

# Measures the tree of $1 for $seconds: prints "<CPU ms> <wake-ups>
# <involuntary switches>". A thread counts from the first sample, or from its
# start when it came later.
measure() {
  thread_counters "$1" >"$profile/before"
  sleep "$seconds"
  thread_counters "$1" >"$profile/after"
  awk '
    NR == FNR { ns[$1] = $2; v[$1] = $3; n[$1] = $4; next }
    { t += $2 - ($1 in ns ? ns[$1] : 0); w += $3 - ($1 in v ? v[$1] : 0); s += $4 - ($1 in n ? n[$1] : 0) }
    END { printf "%.1f %d %d\n", t / 1e6, w, s }' "$profile/before" "$profile/after"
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

pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")

# Starts a side, lets it settle, measures shown, closes (hides), measures
# hidden; appends "<side>-shown <figures>" and "<side>-hidden <figures>" to
# the results.
run_side() {
  local side=$1 title=$2
  shift 2
  "${pin[@]}" "$@" >/dev/null 2>&1 &
  app_pid=$!
  local id
  id="$(window_of "$title")" || { echo "idle: no $side window" >&2; exit 1; }
  sleep "$settle"
  echo "$side-shown $(measure "$app_pid")" >>"$profile/results"
  "$build/bench-close-window" "$id"
  sleep 2
  echo "$side-hidden $(measure "$app_pid")" >>"$profile/results"
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

page="data:text/html,<!doctype html><title>Bare</title><body style='font-family:sans-serif'><h1>Bare web view</h1><p>A static page.</p>"
launcher() { run_side launcher "Pelorin Desktop" "$build/pelorin-desktop"; }
bare() { run_side bare "Bare web view" "$build/bare-webview" "Bare web view" "$page"; }
: >"$profile/results"
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then launcher; bare; else bare; launcher; fi
done

echo "idle: ${rounds} rounds of ${seconds} s a figure after ${settle} s settling, each side's own tree, every thread${cpus:+, pinned to CPUs $cpus}"
awk -v secs="$seconds" -v poll="$poll_s" '
  function median(list, count,   sorted, i, j, x) {
    for (i = 1; i <= count; i++) sorted[i] = list[i]
    for (i = 2; i <= count; i++) { x = sorted[i]; for (j = i - 1; j > 0 && sorted[j] > x; j--) sorted[j + 1] = sorted[j]; sorted[j + 1] = x }
    return count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
  }
  {
    k = $1; c = ++count[k]
    cpu[k, c] = 100 * $2 / (secs * 1000); wake[k, c] = $3 * 60 / secs; inv[k, c] = $4 * 60 / secs
    rounds[k] = rounds[k] sprintf(" %.3f%%/%d", cpu[k, c], wake[k, c])
  }
  END {
    split("launcher-shown bare-shown launcher-hidden bare-hidden", keys, " ")
    printf "%-16s %9s %14s %20s   %s\n", "", "CPU %", "wake-ups/min", "involuntary sw/min", "rounds (CPU %/wake-ups)"
    for (i = 1; i <= 4; i++) {
      k = keys[i]; n = count[k]
      for (c = 1; c <= n; c++) { a[c] = cpu[k, c]; b[c] = wake[k, c]; d[c] = inv[k, c] }
      mc[k] = median(a, n); mw[k] = median(b, n)
      printf "%-16s %9.3f %14.0f %20.0f  %s\n", k, mc[k], mw[k], median(d, n), rounds[k]
    }
    polls = 60 / poll
    for (i = 1; i <= 2; i++) {
      view = i == 1 ? "shown" : "hidden"; l = "launcher-" view; b0 = "bare-" view
      cr = mc[b0] > 0 ? sprintf("%.2f", mc[l] / mc[b0]) : "n/a"
      wr = mw[b0] > 0 ? sprintf("%.2f", mw[l] / mw[b0]) : "n/a"
      printf "%s: CPU ratio %s, wake-up ratio %s%s\n", view, cr, wr, (view == "shown" ? " (target CPU ratio <= 2.0)" : "")
      # A percent of a core over a minute is 600 ms; a minute holds 30 polls.
      printf "%s, per poll: launcher %.2f ms CPU and %.1f wake-ups; above the bare window %.2f ms and %.1f\n", view,
        mc[l] * 600 / polls, mw[l] / polls, (mc[l] - mc[b0]) * 600 / polls, (mw[l] - mw[b0]) / polls
    }
  }' "$profile/results"
