#!/usr/bin/env bash
# Prints the gzipped size of the panel's script and style sheet against their
# budgets (script at most 60 KB, style sheet at most 12 KB).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dist="$root/ui/dist/assets"
if ! compgen -G "$dist/index-*.js" >/dev/null; then
  bash "$root/scripts/build-ui.sh"
fi

report() {
  local label=$1 file=$2 budget_kb=$3
  local raw gz
  raw=$(stat -c %s "$file")
  gz=$(gzip -9 -c "$file" | wc -c)
  awk -v l="$label" -v f="$(basename "$file")" -v r="$raw" -v g="$gz" -v b="$budget_kb" 'BEGIN {
    printf "%-12s %-24s %8.1f KB raw %7.1f KB gzip  budget %d KB  %s\n",
      l, f, r / 1024, g / 1024, b, (g <= b * 1024 ? "ok" : "OVER")
  }'
}

report script "$(ls "$dist"/index-*.js)" 60
report "style sheet" "$(ls "$dist"/index-*.css)" 12
