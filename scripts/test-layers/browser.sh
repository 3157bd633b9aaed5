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

# Build when there is no build yet or a source is newer than it.
if [[ ! -f ui/dist/index.html ]] ||
  [[ -n $(find ui/src ui/index.html ui/vite.config.ts ui/package-lock.json config/app.json \
    -newer ui/dist/index.html -print -quit) ]]; then
  bash scripts/build-ui.sh
fi

cd ui
node --test browser/
