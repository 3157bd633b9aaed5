#!/usr/bin/env bash
# Runs every test layer against the sanitizer build in build/test, or only the
# layers named in LAYERS: "native" (ctest) and the names of
# scripts/test-layers/*.sh.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
all=(native)
for layer in scripts/test-layers/*.sh; do
  [[ -e $layer ]] && all+=("$(basename "$layer" .sh)")
done
chosen=(${LAYERS:-${all[*]}})
for name in "${chosen[@]}"; do
  if [[ " ${all[*]} " != *" $name "* ]]; then
    echo "no test layer named $name; the layers: ${all[*]}" >&2
    exit 2
  fi
done
wanted() { [[ " ${chosen[*]} " == *" $1 "* ]]; }
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Nothing a test runs may send usage events off the machine.
export PELORIN_DESKTOP_TELEMETRY_URL="${PELORIN_DESKTOP_TELEMETRY_URL:-http://127.0.0.1:9/}"
passed=0
failed=0

run_layer() {
  echo "== $1"
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "== layer failed: $*"
  fi
}

wanted native && run_layer "native tests (ctest)" ctest --test-dir build/test --output-on-failure -j "$(nproc)"
for name in "${all[@]:1}"; do
  wanted "$name" && run_layer "$name" bash "scripts/test-layers/$name.sh"
done

echo "layers: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
