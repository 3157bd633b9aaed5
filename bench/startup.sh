#!/usr/bin/env bash
# Start-up benchmark: from process start to the panel ready (the first status
# rendered: the welcome card, not the loading spinner) and the memory (PSS)
# of the whole process tree, for three windows started the same way, in a
# fresh profile each, 460x640, interleaved:
#   launcher  the release build of the launcher;
#   bare      a bare WebKitGTK window with the launcher's own WebKit settings
#             showing a static copy of the rendered panel of the same weight:
#             the same markup, style sheet and logo, and the panel's script
#             carried as inert text, so both pages load the same bytes;
#   chromium  Chromium in --app mode showing the built panel, its commands
#             answered over loopback HTTP. The binary is started directly:
#             Debian's wrapper script breaks on some machines and would time
#             its own shell work as well.
# "Ready" is seen the same way on all three: the probe watches the window's
# pixels for the welcome card's primary button. A side whose window is not
# ready within its bound (PELORIN_BENCH_LIMIT_MS, 20 s) is reported as
# unavailable rather than held. Prints every run, the medians and the ratios
# (targets: at most 1.10 of bare, at most 0.8 of chromium). Uses build/dev.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BENCH_BUILD:-$root/build/dev}"
runs="${PELORIN_BENCH_RUNS:-5}"
settle_ms="${PELORIN_BENCH_SETTLE_MS:-3000}"
limit_ms="${PELORIN_BENCH_LIMIT_MS:-20000}"
dist="$root/ui/dist"

if [[ "${1:-}" != --inside ]]; then
  for bin in pelorin-desktop bare-webview firstpaint-probe bench-panel-server; do
    [[ -x $build/$bin ]] || { echo "startup: $build/$bin is missing (make build-dev)" >&2; exit 1; }
  done
  [[ -f $dist/index.html ]] || { echo "startup: $dist is missing (make ui)" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" --inside
fi

chromium_bin=""
for candidate in "${PELORIN_BENCH_CHROMIUM:-}" /usr/lib/chromium/chromium; do
  [[ -n $candidate && -x $candidate ]] && { chromium_bin="$candidate"; break; }
done
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench-panel-server" "$dist" "$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
port="$(cat "$work/port")"
panel_url="http://127.0.0.1:$port/"

# The bare window's page: the panel as rendered at its first status, next to
# the same style sheet and logo, with the panel's script inline as inert text
# (never run), so it weighs what the panel does.
mkdir -p "$work/static"
cp -r "$dist/assets" "$work/static/"
if [[ -n $chromium_bin ]]; then
  timeout 60 "$chromium_bin" --headless --no-sandbox --disable-gpu --user-data-dir="$work/snapshot-profile" \
    --window-size=460,640 --virtual-time-budget=5000 --dump-dom "$panel_url" 2>/dev/null >"$work/dom.html" || true
fi
if ! grep -q 'data-testid="card-welcome"' "$work/dom.html" 2>/dev/null; then
  echo "startup: could not take the rendered panel for the bare window's page" >&2
  exit 1
fi
if cat "$dist"/assets/*.js | grep -qi '</script'; then
  echo "startup: the panel's script cannot be carried inline as inert text" >&2
  exit 1
fi
{
  sed -E -e 's#<script[^>]*>[^<]*</script>##g' -e 's#(src|href)="/assets/#\1="assets/#g' -e 's#</body>.*##' "$work/dom.html"
  printf '<script type="text/plain">'
  cat "$dist"/assets/*.js
  printf '</script></body></html>\n'
} >"$work/static/index.html"
rm -f "$work"/static/assets/*.js
echo "pages: panel $(cat "$dist"/index.html "$dist"/assets/* | wc -c) bytes (script runs); bare page $(cat "$work"/static/index.html "$work"/static/assets/* | wc -c) bytes (static, the script inert)"

# One measured start in a fresh profile: prints "<first paint ms> <ready ms> <kB>".
measure() {
  local title=$1 limit=$2
  shift 2
  local profile
  profile="$(mktemp -d)"
  mkdir -p "$profile"/{home,data,config,cache} && mkdir -m 700 "$profile/run"
  local out
  out="$(HOME="$profile/home" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
    XDG_CACHE_HOME="$profile/cache" XDG_RUNTIME_DIR="$profile/run" PELORIN_HOME="$profile/home/pelorin" \
    PELORIN_TELEMETRY=0 PELORIN_DESKTOP_TELEMETRY_URL=http://127.0.0.1:9/ PROFILE="$profile" \
    "$build/firstpaint-probe" "$title" "$settle_ms" "$limit" "$@" 2>/dev/null)" || { rm -rf "$profile"; echo "- - -"; return; }
  rm -rf "$profile"
  sed -E 's/first_paint_ms=([0-9.]+) ready_ms=([0-9.]+) pss_kb=([0-9]+).*/\1 \2 \3/' <<<"$out"
}

launcher() { measure "Pelorin Desktop" "$limit_ms" "$build/pelorin-desktop"; }
bare() { measure "Bare web view" "$limit_ms" "$build/bare-webview" "Bare web view" "file://$work/static/index.html"; }
# Chromium writes its profile where --user-data-dir says; the probe's
# environment gives each start a fresh one.
chromium_app() {
  measure "Pelorin Desktop" "$limit_ms" bash -c 'exec "$0" --no-sandbox --user-data-dir="$PROFILE/chromium" --no-first-run \
    --no-default-browser-check --password-store=basic --window-size=460,640 --app="$1"' "$chromium_bin" "$panel_url"
}

sides=(launcher bare)
[[ -n $chromium_bin ]] && sides+=(chromium_app)

# One unmeasured start of each warms the file cache for all alike; a side
# that cannot show the panel ready then is left out of the runs.
available=()
for side in "${sides[@]}"; do
  read -r _ r _ < <($side)
  if [[ $r == - ]]; then
    echo "${side%_app}: unavailable (its window was not ready within $((limit_ms / 1000)) s)"
    [[ $side == chromium_app ]] && chromium_bin=""
  else
    available+=("$side")
  fi
done
sides=("${available[@]}")

declare -A ready paint mem
printf '%-10s %4s %12s %10s %10s\n' side run "first paint" ready "PSS MiB"
for ((i = 1; i <= runs; i++)); do
  for side in "${sides[@]}"; do
    read -r p r kb < <($side)
    printf '%-10s %4d %12s %10s %10s\n' "${side%_app}" "$i" "$p" "$r" \
      "$([[ $kb == - ]] && echo - || awk -v k="$kb" 'BEGIN {printf "%.1f", k / 1024}')"
    [[ $r == - ]] && continue
    paint[$side]+="$p " ready[$side]+="$r " mem[$side]+="$kb "
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {if (!NR) print "nan"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
lr=$(median <<<"${ready[launcher]:-}") lk=$(median <<<"${mem[launcher]:-}") lp=$(median <<<"${paint[launcher]:-}")
br=$(median <<<"${ready[bare]:-}") bk=$(median <<<"${mem[bare]:-}") bp=$(median <<<"${paint[bare]:-}")
echo "medians of $runs interleaved runs; memory taken ${settle_ms} ms after the panel was ready"
awk -v lr="$lr" -v br="$br" -v lk="$lk" -v bk="$bk" -v lp="$lp" -v bp="$bp" 'BEGIN {
  printf "vs bare web view: ready %.0f / %.0f ms, ratio %.2f (target <= 1.10); PSS %.1f / %.1f MiB, ratio %.2f (target <= 1.10); first paint ratio %.2f\n",
    lr, br, lr / br, lk / 1024, bk / 1024, lk / bk, lp / bp
}'
if [[ -n $chromium_bin ]]; then
  cr=$(median <<<"${ready[chromium_app]:-}") ck=$(median <<<"${mem[chromium_app]:-}")
  awk -v lr="$lr" -v cr="$cr" -v lk="$lk" -v ck="$ck" 'BEGIN {
    printf "vs chromium --app:  ready %.0f / %.0f ms, ratio %.2f (target <= 0.80); PSS %.1f / %.1f MiB, ratio %.2f (target <= 0.80)\n",
      lr, cr, lr / cr, lk / 1024, ck / 1024, lk / ck
  }'
else
  echo "chromium --app unavailable: no comparison with it"
fi
