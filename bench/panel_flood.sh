#!/usr/bin/env bash
# The flood of progress lines through a fresh launcher, as the user sees it.
# Each round starts the release build of the launcher in a fresh profile,
# waits for the settled welcome card and for the tree's memory to settle,
# presses Install, and times until the window's pixels show the last of N
# lines (bench/window_probe.c): the stand-in tool's install writes them at
# once (PLCTL_STANDIN_FLOOD), the last one a bar of full blocks, and then
# sleeps until the round ends it. The memory of the launcher's whole process
# tree is sampled all along: its peak over the settled idle figure.
# The baseline, in the same round, is the runner alone draining the very
# same lines from the same tool through the bounded queue into batches
# (bench_runner_flood --standin): everything but the window. Both run on the
# same cores (bench/lib/cores.sh), their order swapped every round. Prints
# every round, the first round, and the medians; each ratio is the launcher's
# time over the runner's of the same round. Uses build/dev.
#   PELORIN_BENCH_FLOOD_LINES   the line counts ("1000 200000")
#   PELORIN_BENCH_FLOOD_ROUNDS  rounds of each (5)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BENCH_BUILD:-$root/build/dev}"
rounds="${PELORIN_BENCH_FLOOD_ROUNDS:-5}"
limit_ms="${PELORIN_BENCH_LIMIT_MS:-60000}"
quiet_ms="${PELORIN_BENCH_QUIET_MS:-1000}"

if [[ "${1:-}" != --inside ]]; then
  for bin in pelorin-desktop plctl window-probe bench_runner_flood; do
    [[ -x $build/$bin ]] || { echo "panel_flood: $build/$bin is missing (make build-dev)" >&2; exit 1; }
  done
  # shellcheck source=bench/lib/cores.sh
  source "$root/bench/lib/cores.sh"
  exec "${other_prefix[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" --inside
fi
# shellcheck source=bench/lib/cores.sh
source "$root/bench/lib/cores.sh"
echo "launcher and runner on cores ${side_cpus}; display and probe on ${other_cpus:-the same}"

# The runner alone: prints its milliseconds, or "-".
alone() {
  on_side_cores "$build/bench_runner_flood" --standin "$build" "$1" 2>/dev/null || echo -
}

# A fresh launcher with Install pressed: prints "<shown ms> <idle PSS kB>
# <peak PSS kB> <idle USS kB> <peak USS kB>", or dashes.
launcher() {
  local profile out
  profile="$(mktemp -d)"
  mkdir -p "$profile"/{home,data,config,cache} && mkdir -m 700 "$profile/run"
  out="$(HOME="$profile/home" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
    XDG_CACHE_HOME="$profile/cache" XDG_RUNTIME_DIR="$profile/run" PELORIN_HOME="$profile/home/pelorin" \
    PELORIN_TELEMETRY=0 PELORIN_DESKTOP_TELEMETRY_URL=http://127.0.0.1:9/ \
    PLCTL_STANDIN_FLOOD="$1" \
    "$build/window-probe" flood "Pelorin Desktop" "$quiet_ms" "$limit_ms" "${side_prefix[@]}" \
    "$build/pelorin-desktop" 2>/dev/null)" || out=""
  rm -rf "$profile"
  if [[ -z $out ]]; then
    echo "- - - - -"
    return
  fi
  sed -E 's/shown_ms=([0-9.]+) idle_pss_kb=([0-9]+) peak_pss_kb=([0-9]+) idle_uss_kb=([0-9]+) peak_uss_kb=([0-9]+).*/\1 \2 \3 \4 \5/' <<<"$out"
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {if (!NR) print "nan"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
spread() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {if (NR) printf "[%.2f-%.2f]", v[1], v[NR]}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# One unmeasured round warms the file cache for both alike.
alone 1000 >/dev/null
launcher 1000 >/dev/null

status=0
for lines in ${PELORIN_BENCH_FLOOD_LINES:-1000 200000}; do
  printf '%8s %5s %9s %9s %6s %10s %10s %9s %9s\n' lines round "shown ms" "alone ms" ratio "idle PSS" "peak PSS" "PSS rise" "USS rise"
  shown_all="" alone_all="" ratios="" pss_rises="" uss_rises="" first=""
  for ((i = 1; i <= rounds; i++)); do
    if ((i % 2)); then
      a=$(alone "$lines")
      read -r shown ipss ppss iuss puss < <(launcher "$lines")
    else
      read -r shown ipss ppss iuss puss < <(launcher "$lines")
      a=$(alone "$lines")
    fi
    if [[ $shown == - || $a == - ]]; then
      printf '%8s %5d  %s\n' "$lines" "$i" "failed: $([[ $shown == - ]] && echo "the launcher never showed the last line" || echo "the runner alone failed")"
      status=1
      continue
    fi
    ratio=$(awk -v s="$shown" -v a="$a" 'BEGIN {printf "%.2f", s / a}')
    pss_rise=$(mib $((ppss - ipss))) uss_rise=$(mib $((puss - iuss)))
    printf '%8s %5d %9.0f %9.0f %6s %10s %10s %9s %9s\n' "$lines" "$i" "$shown" "$a" "$ratio" \
      "$(mib "$ipss")" "$(mib "$ppss")" "+$pss_rise" "+$uss_rise"
    [[ -z $first ]] && first="$shown $a $ratio"
    shown_all+="$shown " alone_all+="$a " ratios+="$ratio " pss_rises+="$pss_rise " uss_rises+="$uss_rise "
  done
  [[ -n $first ]] || continue
  read -r fs fa fr <<<"$first"
  awk -v n="$lines" -v s="$(median <<<"$shown_all")" -v a="$(median <<<"$alone_all")" -v r="$(median <<<"$ratios")" \
    -v sp="$(spread <<<"$ratios")" -v fs="$fs" -v fa="$fa" -v fr="$fr" -v pr="$(median <<<"$pss_rises")" \
    -v ur="$(median <<<"$uss_rises")" -v rounds="$rounds" 'BEGIN {
    # A few lines are about how soon the panel catches up, not throughput:
    # the target is the time itself.
    printf "%d lines, median of %d rounds: shown after %.0f ms, runner alone %.0f ms, ratio %.2f %s%s; first round %.0f / %.0f ms, ratio %.2f\n",
      n, rounds, s, a, r, sp, (n > 1000 ? " (target <= 2.0)" : ""), fs, fa, fr
    printf "%d lines: peak tree PSS +%.1f MiB over idle (target <= 50), USS +%.1f MiB\n", n, pr, ur
    if (n <= 1000) printf "%d lines: caught up after %.0f ms, ratio to 500 ms %.2f (target <= 1.0)\n", n, s, s / 500
  }'
done
exit $status
