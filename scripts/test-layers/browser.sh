#!/usr/bin/env bash
# The panel's browser layer: the built panel in headless Chromium, driven by
# playwright-core. Screenshots land in artifacts/panel/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

chromium="${CHROMIUM:-/usr/bin/chromium}"
if [[ ! -x $chromium ]]; then
  echo "browser layer: $chromium is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Builds the panel unless ui/dist is up to date.
bash scripts/build-ui.sh

cd ui
node --test browser/
