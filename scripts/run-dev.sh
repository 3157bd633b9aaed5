#!/usr/bin/env bash
# Starts the launcher for development: its home and data live under .run/ of
# the checkout, the control tool is the stand-in, and telemetry goes nowhere.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/.run/home" "$root/.run/data"
export PELORIN_HOME="$root/.run/home"
export XDG_DATA_HOME="$root/.run/data"
# Port 9 on loopback refuses: usage events are built but never leave the machine.
export PELORIN_DESKTOP_TELEMETRY_URL="http://127.0.0.1:9/"
# The stand-in works in a blink; pace it like a real install (a pause before
# each progress line, a server that takes a moment to answer) so the checklist,
# the download meter and the live line can be seen. Set either to 0 for speed.
export PLCTL_STANDIN_SLOW_MS="${PLCTL_STANDIN_SLOW_MS-2000}"
export PELORIN_STANDIN_HEALTH_DELAY_MS="${PELORIN_STANDIN_HEALTH_DELAY_MS-5000}"
bin="$root/build/dev/pelorin-desktop"
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "no display: running the headless shell (JSON lines on stdin/stdout)" >&2
  bin="$root/build/dev/pelorin-desktop-headless"
fi
[[ -x $bin ]] || bin="$root/build/dev/pelorin-desktop-headless"
exec "$bin"
