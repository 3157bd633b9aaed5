#!/usr/bin/env bash
# Runs every test layer against the sanitizer build in build/test.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Nothing a test runs may send usage events off the machine.
export PELORIN_DESKTOP_TELEMETRY_URL="${PELORIN_DESKTOP_TELEMETRY_URL:-http://127.0.0.1:9/}"
status=0

echo "== native tests (ctest)"
ctest --test-dir build/test --output-on-failure -j "$(nproc)" || status=1

for layer in scripts/test-layers/*.sh; do
  [[ -e $layer ]] || continue
  echo "== $(basename "$layer" .sh)"
  bash "$layer" || status=1
done

exit $status
