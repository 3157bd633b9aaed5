#!/usr/bin/env bash
# The progress flood through the real desktop window (bench-panel-flood):
# 1,000 and 200,000 lines, each against the runner's own drain time, with
# the peak memory of the whole process tree; and the command round trip from
# the page through the window. Uses build/dev.
#   PELORIN_BENCH_FLOOD_LINES   the line counts ("1000 200000")
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BENCH_BUILD:-$root/build/dev}"
[[ -x $build/bench-panel-flood ]] || { echo "panel_flood: $build/bench-panel-flood is missing (make build-dev)" >&2; exit 1; }
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
mkdir -p "$profile"/{home,data,config,cache} && mkdir -m 700 "$profile/run"
# shellcheck disable=SC2086
HOME="$profile/home" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" XDG_CACHE_HOME="$profile/cache" \
  XDG_RUNTIME_DIR="$profile/run" PELORIN_HOME="$profile/home/pelorin" PATH=/usr/bin:/bin \
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  "$build/bench-panel-flood" ${PELORIN_BENCH_FLOOD_LINES:-1000 200000}
