#!/usr/bin/env bash
# Times what a new clone costs: clones the committed state of this checkout into a temporary folder, builds
# and tests it with scripts/test.sh pinned to the given number of cores (default 2, as CI may have) with
# ccache off, then prints the wall time and the ten slowest files of the build.
#
#   scripts/build-time.sh [cores]
set -euo pipefail
cd "$(dirname "$0")/.."
cores=${1:-2}
total=$(nproc --all)
if [ "$cores" -lt 1 ] || [ "$cores" -gt "$total" ]; then
  echo "Çekirdek sayısı 1 ile $total arasında olmalı: $cores" >&2
  exit 2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git clone --quiet --no-local . "$scratch/hub"

start=$(date +%s)
status=0
(cd "$scratch/hub" && CCACHE_DISABLE=1 taskset -c "0-$((cores - 1))" scripts/test.sh) >"$scratch/run.log" 2>&1 ||
  status=$?
end=$(date +%s)

tail -n 5 "$scratch/run.log"
echo
printf 'Wall time on %d cores: %dm %02ds (exit %d)\n' "$cores" $(((end - start) / 60)) $(((end - start) % 60)) "$status"
echo "Slowest files (seconds):"
# .ninja_log: start and end in milliseconds, then the restat time and the output.
awk 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$scratch/hub/build/test/.ninja_log" | sort -rn | head -n 10
exit "$status"
