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
# The cores of the list one by one ("6,7", "0-1" → 0 1), for their time in /proc/stat.
cpu_numbers=()
IFS=, read -ra parts <<<"$cpus"
for p in "${parts[@]}"; do
  if [[ $p == *-* ]]; then cpu_numbers+=($(seq "${p%-*}" "${p#*-}")); else cpu_numbers+=("$p"); fi
done
# busy_and_idle: the seconds the cores have spent busy and idle since boot (USER_HZ ticks of /proc/stat).
busy_and_idle() {
  local want
  want=$(printf 'cpu%s ' "${cpu_numbers[@]}")
  awk -v want=" $want" -v hz="$(getconf CLK_TCK)" 'index(want, " " $1 " ") {
      b += $2 + $3 + $4 + $7 + $8 + $9; i += $5 + $6 }
    END { printf "%.0f %.0f\n", b / hz, i / hz }' /proc/stat
}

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
  local name=$1 start sampler b0 i0 b1 i1
  : >"$scratch/$name.steps"
  (while :; do cut -d' ' -f1 /proc/loadavg; sleep 10; done) >"$scratch/$name.load" &
  sampler=$!
  start=$(date +%s)
  read -r b0 i0 < <(busy_and_idle)
  status=0
  (cd "$scratch/hub" && CCACHE_DISABLE=1 HUB_CACHE_DIR="$scratch/cache" HUB_STEP_LOG="$scratch/$name.steps" \
    taskset -c "$cpus" "${command[@]}") >"$scratch/$name.log" 2>&1 || status=$?
  wall=$(($(date +%s) - start))
  read -r b1 i1 < <(busy_and_idle)
  busy=$((b1 - b0)) idle=$((i1 - i0))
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
cold_wall=$wall cold_status=$status cold_busy=$busy cold_idle=$idle
slowest=$(for log in "$scratch"/hub/build/*/.ninja_log; do
  [ -f "$log" ] || continue
  # .ninja_log: start and end in milliseconds, then the restat time and the output.
  awk -v b="$(basename "$(dirname "$log")")" 'NR > 1 { printf "%8.1f  %s: %s\n", ($2 - $1) / 1000, b, $4 }' "$log"
done | sort -rn | head -n 10)
warm_wall=0 warm_status=0 warm_busy=0 warm_idle=0
: >"$scratch/warm.steps"
: >"$scratch/warm.load"
if [ "${HUB_BUILD_TIME_WARM:-1}" != 0 ]; then
  run warm
  warm_wall=$wall warm_status=$status warm_busy=$busy warm_idle=$idle
fi

echo "${command[*]} on $cores cores ($cpus), ccache off; seconds, load_1m at the step's end"
printf '%-34s %9s %6s %9s %6s\n' step cold load warm load
# The steps in the cold run's order; a step that only one run reached shows a dash in the other.
# A name that comes again (the Windows builds, made beside the Linux steps and found done after them) is
# shown again, with its count.
awk -F'\t' 'FNR == 1 { f++; delete seen }
  { k = $1; if (++seen[k] > 1) k = k " #" seen[k] }
  f == 1 { order[++n] = k; cold[k] = $2; cl[k] = $3 }
  f == 2 { warm[k] = $2; wl[k] = $3; if (!(k in cold)) order[++n] = k }
  END { for (i = 1; i <= n; i++) { s = order[i]
    printf "%-34s %9s %6s %9s %6s\n", s, (s in cold) ? cold[s] : "-", (s in cold) ? cl[s] : "",
      (s in warm) ? warm[s] : "-", (s in warm) ? wl[s] : "" } }' "$scratch/cold.steps" "$scratch/warm.steps"
printf '%-34s %9s %6s %9s\n' "wall" "$(minutes "$cold_wall")" "" "$(minutes "$warm_wall")"
printf '%-34s %9s %6s %9s\n' "cores busy, seconds" "$cold_busy" "" "$warm_busy"
printf '%-34s %9s %6s %9s\n' "cores idle, seconds" "$cold_idle" "" "$warm_idle"
echo "load_1m over the cold run: $(load_summary "$scratch/cold.load"); over the warm run: $(load_summary "$scratch/warm.load")"
echo "exit: cold $cold_status, warm $warm_status"
echo
echo "Slowest files of the cold run (seconds):"
echo "$slowest"
[ "$cold_status" = 0 ] && [ "$warm_status" = 0 ]
