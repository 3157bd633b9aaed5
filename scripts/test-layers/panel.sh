#!/usr/bin/env bash
# The panel's unit layer: type check, then Vitest on happy-dom.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
if [[ ! -d node_modules || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npx --no-install tsc --noEmit
npx --no-install vitest run
