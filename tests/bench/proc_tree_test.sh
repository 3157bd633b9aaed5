#!/usr/bin/env bash
# The benchmarks' process-tree helper on small fixture tables.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib/proc_tree.sh"

failures=0
check() {
  local name=$1 table=$2 pid=$3 want=$4 got
  got="$(printf '%s\n' "$table" | tree_of "$pid" | sort -n | tr '\n' ' ' | sed 's/ $//')"
  if [[ $got != "$want" ]]; then
    echo "FAIL $name: tree of $pid is {$got}, expected {$want}" >&2
    failures=$((failures + 1))
  fi
}

# 1 <- {10, 30}, 10 <- 20, 30 <- 40, and the kernel's 0 above 1.
table=$'1 0\n10 1\n20 10\n30 1\n40 30'
check "a subtree" "$table" 10 "10 20"
check "another subtree" "$table" 30 "30 40"
check "the whole table" "$table" 1 "1 10 20 30 40"
check "a leaf" "$table" 40 "40"
check "a pid not in the table" "$table" 99 ""
check "a parent that is not a process" "$table" 0 ""
# Children listed before their parents, pids that are prefixes of others,
# ps's leading blanks.
table=$'  300   30\n   30    3\n    3    1\n   31    3\n  310  300\n    1    0'
check "children before parents" "$table" 30 "30 300 310"
check "prefix pids" "$table" 3 "3 30 31 300 310"
# A loop in a damaged table ends.
table=$'5 6\n6 5\n7 5'
check "a loop" "$table" 5 "5 6 7"

# On the live table: this shell's tree holds the sleep it starts, and not
# its own parent.
sleep 30 &
child=$!
mine="$(process_table | tree_of $$)"
kill "$child"
grep -qx "$child" <<<"$mine" || { echo "FAIL live: $child not in the tree of $$" >&2; failures=$((failures + 1)); }
! grep -qx "$PPID" <<<"$mine" || { echo "FAIL live: the parent $PPID is in the tree of $$" >&2; failures=$((failures + 1)); }

[[ $failures -eq 0 ]] && echo "proc_tree: all cases pass"
exit $((failures > 0))
