#!/usr/bin/env bash
# Installs the panel's locked npm packages and builds it into ui/dist, unless
# the build there is newer than every input and was made with the same
# origin settings. Rebuilding an unchanged panel would rewrite ui/dist and so
# re-embed it and relink every program that carries it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ui="$root/ui"
[[ -f $ui/package.json ]] || exit 0
cd "$ui"
if [[ ! -d node_modules || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# The settings the build reads from the environment (vite.config.ts).
settings="PELORIN_DOCS_ORIGIN=${PELORIN_DOCS_ORIGIN:-} PELORIN_MARKET_ORIGIN=${PELORIN_MARKET_ORIGIN:-}"
record="$root/build/ui-settings"
if [[ -f dist/index.html && -f $record && $(<"$record") == "$settings" ]] &&
  [[ -z $(find src index.html package.json package-lock.json tsconfig.json vite.config.ts \
    node_modules/.package-lock.json "$root/config/app.json" -newer dist/index.html -print -quit) ]]; then
  exit 0
fi
npm run --silent build
mkdir -p "$(dirname "$record")"
printf '%s' "$settings" >"$record"
