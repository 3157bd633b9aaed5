#!/usr/bin/env bash
# Builds the concurrency stress tests with ThreadSanitizer in build/tsan and
# runs them; any reported race fails the layer.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELORIN_TSAN=ON -DPELORIN_BUILD_GTK=OFF >/dev/null
cmake --build build/tsan -j "${JOBS:-4}" --target stress_tests
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" build/tsan/stress_tests
