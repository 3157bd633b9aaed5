#!/usr/bin/env bash
# Start-up benchmark: from process start to the panel ready and the memory of
# the whole process tree, for three windows started the same way, in a fresh
# profile each, 460x640:
#   launcher  the release build of the launcher;
#   bare      a bare WebKitGTK window with the launcher's own WebKit settings
#             showing a static copy of the rendered panel of the same weight:
#             the same markup, style sheet and logo, and the panel's script
#             carried as inert text, so both pages load the same bytes;
#   chromium  Chromium in --app mode showing the built panel, its commands
#             answered over loopback HTTP. The binary is started directly:
#             Debian's wrapper script breaks on some machines and would time
#             its own shell work as well.
# "Ready" is seen the same way on all three (bench/window_probe.c): the first
# frame equal to the settled page, the welcome card, which then stays
# unchanged; a page still loading (the spinner beside the cloud card) is not
# ready. First paint is the first frame with anything drawn. The sides run
# on the same cores (bench/lib/cores.sh), one after the other, each start
# once the last one's processes have all ended. The order changes every
# round so that over a multiple of twice the number of sides (6 rounds for
# three sides, the default) each side comes first and last in a round, and
# right after each other side, equally often: whatever one start leaves
# behind on the machine then weighs on every side alike. A side whose window
# is not ready within its bound (PELORIN_BENCH_LIMIT_MS, 20 s) is reported
# as unavailable rather than held.
# Memory is taken PELORIN_BENCH_SETTLE_MS after ready: PSS, and USS (the pages
# no other process maps), which does not move with other WebKit processes on
# the machine. Prints every run, the medians and the ratios (targets: ready
# and PSS at most 1.10 of bare, at most 0.8 of chromium). Uses build/dev.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BENCH_BUILD:-$root/build/dev}"
runs="${PELORIN_BENCH_RUNS:-6}"
settle_ms="${PELORIN_BENCH_SETTLE_MS:-3000}"
quiet_ms="${PELORIN_BENCH_QUIET_MS:-1000}"
limit_ms="${PELORIN_BENCH_LIMIT_MS:-20000}"
dist="$root/ui/dist"

if [[ "${1:-}" != --inside ]]; then
  for bin in pelorin-desktop bare-webview window-probe bench-panel-server; do
    [[ -x $build/$bin ]] || { echo "startup: $build/$bin is missing (make build-dev)" >&2; exit 1; }
  done
  [[ -f $dist/index.html ]] || { echo "startup: $dist is missing (make ui)" >&2; exit 1; }
  # shellcheck source=bench/lib/cores.sh
  source "$root/bench/lib/cores.sh"
  exec "${other_prefix[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" --inside
fi
# shellcheck source=bench/lib/cores.sh
source "$root/bench/lib/cores.sh"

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

# One measured start in a fresh profile: prints "<first paint ms> <ready ms> <PSS kB> <USS kB>".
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
    "$build/window-probe" ready "$title" "$quiet_ms" "$settle_ms" "$limit" "${side_prefix[@]}" "$@" 2>/dev/null)" ||
    { rm -rf "$profile"; echo "- - - -"; return; }
  rm -rf "$profile"
  sed -E 's/first_paint_ms=([0-9.]+) ready_ms=([0-9.]+) pss_kb=([0-9]+) uss_kb=([0-9]+).*/\1 \2 \3 \4/' <<<"$out"
}

launcher() { measure "Pelorin Desktop" "$limit_ms" "$build/pelorin-desktop"; }
bare() { measure "Bare web view" "$limit_ms" "$build/bare-webview" "Bare web view" "file://$work/static/index.html"; }
# Chromium writes its profile where --user-data-dir says; the probe's
# environment gives each start a fresh one. As root it starts only with
# --no-sandbox, which on its own puts a bar warning of an unsupported flag
# over the page, and the page settles only once that bar is laid out, about
# 120 ms later. --test-type leaves the bar out: the window shows the page
# alone, as a user's start of it does.
chromium_app() {
  measure "Pelorin Desktop" "$limit_ms" bash -c 'exec "$0" --no-sandbox --test-type --user-data-dir="$PROFILE/chromium" \
    --no-first-run --no-default-browser-check --password-store=basic --window-size=460,640 --app="$1"' \
    "$chromium_bin" "$panel_url"
}

sides=(launcher bare)
[[ -n $chromium_bin ]] && sides+=(chromium_app)

# One unmeasured start of each warms the file cache for all alike; a side
# that cannot show the panel ready then is left out of the runs.
available=()
for side in "${sides[@]}"; do
  read -r _ r _ _ < <($side)
  if [[ $r == - ]]; then
    echo "${side%_app}: unavailable (its window was not ready within $((limit_ms / 1000)) s)"
    [[ $side == chromium_app ]] && chromium_bin=""
  else
    available+=("$side")
  fi
done
sides=("${available[@]}")
echo "sides on cores ${side_cpus}; display and probe on ${other_cpus:-the same}"

# Every round starts each side once: the sides' order turned by one place a
# round, and read backwards in every other run of as many rounds as there
# are sides. Each round's ratios compare the launcher with the others of
# that round.
declare -A ready paint pss uss rounds
printf '%-10s %5s %12s %10s %9s %9s
' side round "first paint" ready "PSS MiB" "USS MiB"
for ((i = 1; i <= runs; i++)); do
  declare -A this=()
  n=${#sides[@]} order=("${sides[@]}")
  if (((i - 1) / n % 2)); then
    for ((k = 0; k < n; k++)); do order[k]=${sides[n - 1 - k]}; done
  fi
  for ((k = 0; k < n; k++)); do
    side=${order[$(((i - 1 + k) % n))]}
    read -r p r kb ukb < <($side)
    printf '%-10s %5d %12s %10s %9s %9s\n' "${side%_app}" "$i" "$p" "$r" \
      "$([[ $kb == - ]] && echo - || awk -v k="$kb" 'BEGIN {printf "%.1f", k / 1024}')" \
      "$([[ $ukb == - ]] && echo - || awk -v k="$ukb" 'BEGIN {printf "%.1f", k / 1024}')"
    [[ $r == - ]] && continue
    paint[$side]+="$p " ready[$side]+="$r " pss[$side]+="$kb " uss[$side]+="$ukb "
    this[$side]="$p $r $kb $ukb"
  done
  for other in bare chromium_app; do
    [[ -n ${this[launcher]:-} && -n ${this[$other]:-} ]] || continue
    rounds[$other]+="$(awk -v l="${this[launcher]}" -v o="${this[$other]}" 'BEGIN {
      split(l, a, " "); split(o, b, " "); printf "%.3f,%.3f,%.3f,%.3f", a[1] / b[1], a[2] / b[2], a[3] / b[3], a[4] / b[4]
    }') "
  done
  unset this
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {if (!NR) print "nan"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
# The spread of one figure's ratio over the rounds: "[low-high]".
spread() {
  tr ' ' '\n' | grep . | cut -d, -f"$1" | sort -g | awk '{v[NR]=$1} END {if (NR) printf "[%.2f-%.2f]", v[1], v[NR]}'
}
compare() {
  local other=$1 name=$2 ready_target=$3 pss_target=$4
  local lp lr lk lu op or ok ou
  lp=$(median <<<"${paint[launcher]:-}") lr=$(median <<<"${ready[launcher]:-}")
  lk=$(median <<<"${pss[launcher]:-}") lu=$(median <<<"${uss[launcher]:-}")
  op=$(median <<<"${paint[$other]:-}") or=$(median <<<"${ready[$other]:-}")
  ok=$(median <<<"${pss[$other]:-}") ou=$(median <<<"${uss[$other]:-}")
  awk -v name="$name" -v lp="$lp" -v lr="$lr" -v lk="$lk" -v lu="$lu" -v op="$op" -v or="$or" -v ok="$ok" -v ou="$ou" \
    -v sp="$(spread 1 <<<"${rounds[$other]:-}")" -v sr="$(spread 2 <<<"${rounds[$other]:-}")" \
    -v sk="$(spread 3 <<<"${rounds[$other]:-}")" -v su="$(spread 4 <<<"${rounds[$other]:-}")" \
    -v rt="$ready_target" -v kt="$pss_target" 'BEGIN {
    printf "vs %s: ready %.0f / %.0f ms, ratio %.2f %s (target <= %s); first paint %.0f / %.0f ms, ratio %.2f %s\n",
      name, lr, or, lr / or, sr, rt, lp, op, lp / op, sp
    printf "vs %s: PSS %.1f / %.1f MiB, ratio %.2f %s (target <= %s); USS %.1f / %.1f MiB, ratio %.2f %s\n",
      name, lk / 1024, ok / 1024, lk / ok, sk, kt, lu / 1024, ou / 1024, lu / ou, su
  }'
}
echo "medians of $runs rounds, [the spread of the rounds' own ratios]; memory taken ${settle_ms} ms after ready"
compare bare "bare web view" 1.10 1.10
if [[ -n $chromium_bin ]]; then
  compare chromium_app "chromium --app" 0.80 0.80
else
  echo "chromium --app unavailable: no comparison with it"
fi
