#!/usr/bin/env bash
# Installs the panel's locked npm packages and builds it into ui/dist.
set -euo pipefail
ui="$(dirname "$0")/../ui"
[[ -f $ui/package.json ]] || exit 0
cd "$ui"
if [[ ! -d node_modules || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build
