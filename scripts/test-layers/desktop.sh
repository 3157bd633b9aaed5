#!/usr/bin/env bash
# Desktop tests: the GTK shell in a virtual X server and a private D-Bus
# session, driven by node's test runner. Screenshots go to artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${PELORIN_BUILD_DIR:-$root/build/test}"
for bin in pelorin-desktop pelorin-desktop-fixture desktop-close-window desktop-ping-window desktop-fake-file-manager; do
  if [[ ! -x $build/$bin ]]; then
    echo "desktop tests: $build/$bin is missing (build the test build first)" >&2
    exit 1
  fi
done
export PELORIN_BUILD_DIR="$build" PELORIN_ARTIFACTS="$root/artifacts"
# The launchers run with the sanitizers of the test build; GTK and WebKit
# leak by design at exit, and JavaScriptCore trips the vptr check inside
# libstdc++'s shared_ptr (see tests/desktop/ubsan.supp).
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/desktop/ubsan.supp"
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- node --test --test-concurrency=1 "$root/tests/desktop/"
