#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, then either
#   replay           runs every input of fuzz/corpus/<target> once (the test layer), or
#   run [SECONDS]    fuzzes each target for SECONDS (default 60), new inputs
#                    kept in build/fuzz/work/<target>, crashes in build/fuzz/crashes.
# FUZZ_TARGETS="a b" limits either to some targets.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mode="${1:-replay}"
seconds="${2:-60}"
build=build/fuzz

# -O1 with line tables: quick to build, fast enough to fuzz, readable traces.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DPELORIN_FUZZ=ON \
  -DPELORIN_PANEL_DIST="$root/tests/desktop/fixture-panel" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

targets=()
for dir in fuzz/corpus/*/; do
  name="$(basename "$dir")"
  [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $name "* ]] && continue
  [[ -x $build/fuzz_$name ]] || { echo "no fuzz target for the corpus $dir" >&2; exit 1; }
  targets+=("$name")
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# An input that takes this long or this much memory is a fault of its own.
limits=(-timeout=10 -rss_limit_mb=2048)
failed=0
for name in "${targets[@]}"; do
  case "$mode" in
    replay)
      if ! "$build/fuzz_$name" "${limits[@]}" -runs=0 "fuzz/corpus/$name" >"$build/replay-$name.log" 2>&1; then
        echo "fuzz replay failed: $name (see $build/replay-$name.log)"
        tail -n 30 "$build/replay-$name.log"
        failed=1
      else
        echo "replayed $(find "fuzz/corpus/$name" -type f | wc -l) inputs: $name"
      fi
      ;;
    run)
      mkdir -p "$build/work/$name" "$build/crashes"
      echo "fuzzing $name for ${seconds}s"
      "$build/fuzz_$name" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$name-" "$build/work/$name" "fuzz/corpus/$name" \
        2>"$build/run-$name.log" || { echo "fuzz run failed: $name (see $build/run-$name.log)"; failed=1; }
      ;;
    *)
      echo "usage: $0 [replay | run [SECONDS]]" >&2
      exit 2
      ;;
  esac
done
exit "$failed"
