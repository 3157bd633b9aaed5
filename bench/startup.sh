#!/usr/bin/env bash
# Start-up benchmark: time from process start to the panel's first paint, and
# the memory (PSS) of the whole process tree (launcher, web and network
# processes), each against a bare WebKitGTK window showing a static page,
# started the same way in the same run. Prints the medians and both ratios
# (target: at most 1.10 each). Uses the release build in build/dev.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BENCH_BUILD:-$root/build/dev}"
runs="${PELORIN_BENCH_RUNS:-5}"
settle_ms="${PELORIN_BENCH_SETTLE_MS:-3000}"

if [[ "${1:-}" != --inside ]]; then
  for bin in pelorin-desktop bare-webview firstpaint-probe; do
    [[ -x $build/$bin ]] || { echo "startup: $build/$bin is missing (make build-dev)" >&2; exit 1; }
  done
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" --inside
fi

median() { sort -n | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# One measured start in a fresh profile: prints "<ms> <kB>".
measure() {
  local title=$1
  shift
  local profile
  profile="$(mktemp -d)"
  mkdir -p "$profile"/{home,data,config,cache} && mkdir -m 700 "$profile/run"
  local out
  out="$(HOME="$profile/home" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
    XDG_CACHE_HOME="$profile/cache" XDG_RUNTIME_DIR="$profile/run" PELORIN_HOME="$profile/home/pelorin" \
    PELORIN_TELEMETRY=0 PELORIN_DESKTOP_TELEMETRY_URL=http://127.0.0.1:9/ \
    "$build/firstpaint-probe" "$title" "$settle_ms" "$@")"
  rm -rf "$profile"
  sed -E 's/first_paint_ms=([0-9.]+) pss_kb=([0-9]+).*/\1 \2/' <<<"$out"
}

# One unmeasured start of each warms the file cache for both alike.
measure "Pelorin Desktop" "$build/pelorin-desktop" >/dev/null
measure "Bare web view" "$build/bare-webview" >/dev/null

app_ms=() app_kb=() bare_ms=() bare_kb=()
for ((i = 1; i <= runs; i++)); do
  read -r ms kb < <(measure "Pelorin Desktop" "$build/pelorin-desktop")
  app_ms+=("$ms") app_kb+=("$kb")
  read -r ms kb < <(measure "Bare web view" "$build/bare-webview")
  bare_ms+=("$ms") bare_kb+=("$kb")
done

am=$(printf '%s\n' "${app_ms[@]}" | median) ak=$(printf '%s\n' "${app_kb[@]}" | median)
bm=$(printf '%s\n' "${bare_ms[@]}" | median) bk=$(printf '%s\n' "${bare_kb[@]}" | median)
echo "runs: $runs (medians), memory taken ${settle_ms} ms after the first paint"
awk -v am="$am" -v bm="$bm" -v ak="$ak" -v bk="$bk" 'BEGIN {
  printf "first paint: launcher %.1f ms, bare web view %.1f ms, ratio %.2f (target <= 1.10)\n", am, bm, am / bm
  printf "memory (PSS): launcher %d kB, bare web view %d kB, ratio %.2f (target <= 1.10)\n", ak, bk, ak / bk
}'
