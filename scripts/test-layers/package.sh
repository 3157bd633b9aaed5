#!/usr/bin/env bash
# Package tests: builds the Debian package from the release tree (build/dev,
# the one `make run` uses, so the packaged programs are built once for both),
# once with a named control tool and once with the stand-in, and checks both
# unpacked into temporary roots: nothing is installed into the system. The
# launcher runs under Xvfb in a private D-Bus session.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A maker's tool stands for the real one: only its bytes are checked. The
# maker's package names its maintainer; the next one, built on the same tree,
# names none and so must come back to the default address.
printf '#!/bin/sh\necho "maker plctl"\n' >"$work/plctl"
chmod +x "$work/plctl"
maker_email="releases@maker.test"
make --no-print-directory package JOBS="${JOBS:-$(nproc)}" PLCTL="$work/plctl" MAINTAINER_EMAIL="$maker_email" >/dev/null
mv build/dev/package/*.deb "$work/"
make --no-print-directory package JOBS="${JOBS:-$(nproc)}" >/dev/null

debs=(build/dev/package/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "package tests: expected one package in build/dev/package, found: ${debs[*]}" >&2
  exit 1
fi
releases=("$work"/*.deb)
export PELORIN_DEB="$root/${debs[0]}" PELORIN_MAKER_DEB="${releases[0]}" PELORIN_MAKER_PLCTL="$work/plctl" \
  PELORIN_MAKER_EMAIL="$maker_email"
export PELORIN_ARTIFACTS="$root/artifacts"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- node --test --test-concurrency=1 "$root/tests/package/"
