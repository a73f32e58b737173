#!/usr/bin/env bash
# Times what CI costs a new machine: clones the committed state of this checkout into a temporary folder and
# runs .ci/run there twice, pinned to the given cores, with ccache off: cold (nothing built, and the Windows
# builds' third-party code made from source in a cache of the temporary folder's own), then warm (the same
# clone again, its build folders and that cache kept). Prints each step's time in both runs with the load_1m
# at its end, the mean and highest load_1m of each run, the wall time, and the ten slowest files of the cold
# run's builds.
#
#   scripts/build-time.sh [cores | cpu list] [command …]
#
# A number takes that many cores from core 0 (default 2, as CI may have); a list in taskset's form (6,7 or
# 4-5) names them. The command, .ci/run by default, may be one of its scripts (scripts/test-windows.sh).
# HUB_BUILD_TIME_WARM=0 leaves the warm run out; HUB_BUILD_TIME_KEEP=1 keeps the temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=${1:-2}
[ $# -gt 0 ] && shift
command=("$@")
[ ${#command[@]} -gt 0 ] || command=(.ci/run)
total=$(nproc --all)
if [[ $cpus =~ ^[0-9]+$ ]]; then
  if [ "$cpus" -lt 1 ] || [ "$cpus" -gt "$total" ]; then
    echo "Çekirdek sayısı 1 ile $total arasında olmalı: $cpus" >&2
    exit 2
  fi
  cpus=0-$((cpus - 1))
fi
if ! taskset -c "$cpus" true 2>/dev/null; then
  echo "Geçersiz çekirdek listesi: $cpus" >&2
  exit 2
fi
cores=$(taskset -c "$cpus" nproc)

scratch=$(mktemp -d)
# Reachable by every user, as a checkout is: the program's tests run it as nobody when they run as root.
chmod 755 "$scratch"
if [ "${HUB_BUILD_TIME_KEEP:-0}" = 1 ]; then
  echo "Geçici klasör: $scratch" >&2
else
  trap 'rm -rf "$scratch"' EXIT
fi
git clone --quiet --no-local . "$scratch/hub"

# run <name>: one run of the command in the clone; its steps go to <name>.steps, its output to <name>.log,
# load_1m every ten seconds to <name>.load. Leaves the wall time in $wall and the exit code in $status.
run() {
  local name=$1 start sampler
  : >"$scratch/$name.steps"
  (while :; do cut -d' ' -f1 /proc/loadavg; sleep 10; done) >"$scratch/$name.load" &
  sampler=$!
  start=$(date +%s)
  status=0
  (cd "$scratch/hub" && CCACHE_DISABLE=1 HUB_CACHE_DIR="$scratch/cache" HUB_STEP_LOG="$scratch/$name.steps" \
    taskset -c "$cpus" "${command[@]}") >"$scratch/$name.log" 2>&1 || status=$?
  wall=$(($(date +%s) - start))
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  if [ "$status" != 0 ]; then
    echo "$name run failed (exit $status); its last lines:" >&2
    tail -n 30 "$scratch/$name.log" >&2
  fi
}
minutes() { printf '%dm %02ds' $(($1 / 60)) $(($1 % 60)); }
load_summary() {
  awk '{ s += $1; if ($1 > m) m = $1 } END { if (NR) printf "mean %.1f, highest %.1f", s / NR, m }' "$1"
}

run cold
cold_wall=$wall cold_status=$status
slowest=$(for log in "$scratch"/hub/build/*/.ninja_log; do
  [ -f "$log" ] || continue
  # .ninja_log: start and end in milliseconds, then the restat time and the output.
  awk -v b="$(basename "$(dirname "$log")")" 'NR > 1 { printf "%8.1f  %s: %s\n", ($2 - $1) / 1000, b, $4 }' "$log"
done | sort -rn | head -n 10)
warm_wall=0 warm_status=0
: >"$scratch/warm.steps"
: >"$scratch/warm.load"
if [ "${HUB_BUILD_TIME_WARM:-1}" != 0 ]; then
  run warm
  warm_wall=$wall warm_status=$status
fi

echo "${command[*]} on $cores cores ($cpus), ccache off; seconds, load_1m at the step's end"
printf '%-20s %9s %6s %9s %6s\n' step cold load warm load
# The steps in the cold run's order; a step that only one run reached shows a dash in the other.
awk -F'\t' 'FNR == 1 { f++ }
  f == 1 { order[++n] = $1; cold[$1] = $2; cl[$1] = $3 }
  f == 2 { warm[$1] = $2; wl[$1] = $3; if (!($1 in cold)) order[++n] = $1 }
  END { for (i = 1; i <= n; i++) { s = order[i]
    printf "%-20s %9s %6s %9s %6s\n", s, (s in cold) ? cold[s] : "-", (s in cold) ? cl[s] : "",
      (s in warm) ? warm[s] : "-", (s in warm) ? wl[s] : "" } }' "$scratch/cold.steps" "$scratch/warm.steps"
printf '%-20s %9s %6s %9s\n' "wall" "$(minutes "$cold_wall")" "" "$(minutes "$warm_wall")"
echo "load_1m over the cold run: $(load_summary "$scratch/cold.load"); over the warm run: $(load_summary "$scratch/warm.load")"
echo "exit: cold $cold_status, warm $warm_status"
echo
echo "Slowest files of the cold run (seconds):"
echo "$slowest"
[ "$cold_status" = 0 ] && [ "$warm_status" = 0 ]
