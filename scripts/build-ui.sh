#!/usr/bin/env bash
# Installs the panel's locked npm packages and builds it into ui/dist.
set -euo pipefail
cd "$(dirname "$0")/../ui"
[[ -f package.json ]] || exit 0
if [[ ! -d node_modules || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build
