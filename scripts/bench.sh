#!/usr/bin/env bash
# Runs every benchmark against the release build in build/dev and prints its
# figures. Benchmarks never decide whether the tests pass.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
for b in build/dev/bench_*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" || echo "(benchmark $(basename "$b") failed)"
done
for s in bench/*.sh; do
  [[ -e $s ]] || continue
  echo "== $(basename "$s" .sh)"
  bash "$s" || echo "(benchmark $(basename "$s") failed)"
done
