# Process trees and their threads' counters, for the desktop benchmarks.
# Sourced; defines functions only.

# The pids of the tree rooted at $1 (the root first, then its descendants,
# each after its parent), from a process table of "<pid> <ppid>" lines on
# standard input. Nothing when the root is not in the table.
tree_of() {
  awk -v root="$1" '
    NF >= 2 { seen[$1] = 1; children[$2] = children[$2] " " $1 }
    END {
      if (!(root in seen)) exit
      n = 1; queue[1] = root; taken[root] = 1
      for (i = 1; i <= n; i++) {
        # Membership tests only: a lookup would create the entry.
        if (!(queue[i] in children)) continue
        count = split(children[queue[i]], kids, " ")
        for (k = 1; k <= count; k++)
          if (!(kids[k] in taken)) { taken[kids[k]] = 1; queue[++n] = kids[k] }
      }
      for (i = 1; i <= n; i++) print queue[i]
    }'
}

# The machine's process table as "<pid> <ppid>" lines.
process_table() { ps -e -o pid=,ppid=; }

# One line per thread of the tree rooted at $1:
# "<tid> <CPU ns> <voluntary switches> <involuntary switches>". The CPU time
# is the scheduler's own count (schedstat), exact to the nanosecond.
thread_counters() {
  local pid task
  for pid in $(process_table | tree_of "$1"); do
    for task in /proc/"$pid"/task/*; do
      [[ -r $task/schedstat ]] || continue
      {
        read -r ns _ <"$task/schedstat" &&
          awk -v tid="${task##*/}" -v ns="$ns" '
            /^voluntary_ctxt_switches/ { v = $2 }
            /^nonvoluntary_ctxt_switches/ { n = $2 }
            END { print tid, ns, v + 0, n + 0 }' "$task/status"
      } 2>/dev/null || true
    done
  done
}
