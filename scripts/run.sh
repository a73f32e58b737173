#!/usr/bin/env bash
# Installs what is missing, builds the program in Release and runs the hub in the foreground:
#   scripts/run.sh [run options]   e.g. scripts/run.sh --data-dir /tmp/hub --port 0
# Without --data-dir the hub uses its default data folder (/var/lib/Velisto/Rir Odazazedov), which needs root.
# Ctrl+C stops it in order; a second Ctrl+C ends it at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${HUB_RUN_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_TESTS=OFF >/dev/null
cmake --build "$build" --target velisto-rir-odazazedov
exec "$build/cmd/velisto-rir-odazazedov/velisto-rir-odazazedov" run "$@"
