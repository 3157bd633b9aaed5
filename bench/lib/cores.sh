# Sourced by the desktop benchmarks: which cores the measured programs run
# on. Every side of a comparison runs on the same cores, and the display, the
# probe and the script run on the others, so that watching a window does not
# take time from the window it watches. On a shared machine this keeps the
# sides' conditions alike; it does not make them quiet.
#   PELORIN_BENCH_CPUS  the measured programs' cores, as taskset takes them
#                       (default: the machine's last two of at least four;
#                       "all" for no pinning)
bench_cores() {
  local n
  n=$(nproc)
  side_cpus="${PELORIN_BENCH_CPUS:-}"
  if [[ -z $side_cpus ]]; then
    ((n >= 4)) && side_cpus="$((n - 2)),$((n - 1))" || side_cpus=all
  fi
  # The script goes on under the other cores' affinity, where nproc counts
  # only those: what runs inside takes this choice as it stands.
  export PELORIN_BENCH_CPUS="$side_cpus"
  other_cpus=""
  [[ $side_cpus == all ]] && return
  side_prefix=(taskset -c "$side_cpus")
  local cpu others=()
  for ((cpu = 0; cpu < n; cpu++)); do
    [[ ,$side_cpus, == *,$cpu,* ]] || others+=("$cpu")
  done
  ((${#others[@]})) || return 0
  other_cpus="$(
    IFS=,
    echo "${others[*]}"
  )"
  other_prefix=(taskset -c "$other_cpus")
}

# What puts a program on the measured programs' cores, for a program that
# another starts (the probe): "${side_prefix[@]}" program args...
side_prefix=()

# Runs a command on the measured programs' cores.
on_side_cores() { "${side_prefix[@]}" "$@"; }

# What puts the display, the probe and the script itself on the others:
# exec "${other_prefix[@]}" program args...
other_prefix=()

bench_cores
