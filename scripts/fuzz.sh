#!/usr/bin/env bash
# Builds the five libFuzzer targets with clang (fuzz/CMakeLists.txt) and runs each over its committed corpus
# in fuzz/corpus/<name>, then for a few seconds more on new inputs kept in a scratch folder. Exits non-zero
# when a target fails to build or an input crashes, hangs or overflows one; the input is left in
# <build folder>/fuzz-out/<name>/ and the command that replays it is printed.
#
#   scripts/fuzz.sh [target …]     # json print lanapi command webui when none is named
#
# HUB_FUZZ_SECONDS sets the seconds of new inputs per target (default 10), HUB_FUZZ_BUILD_DIR the build folder
# (default build/fuzz, the README's).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/step.sh
scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# A crash's report names functions, files and lines (Debian keeps the symbolizer off PATH).
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
build=${HUB_FUZZ_BUILD_DIR:-build/fuzz}
seconds=${HUB_FUZZ_SECONDS:-10}
# An input that takes this long is a hang: the slowest of the corpus takes a small fraction of a second.
input_timeout=60
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json print lanapi command webui)

# At -O1 with line tables only: a run of seconds spends more on the build than on the inputs, and at -O2 with
# full debug information the build took nearly twice as long; a crash's report still names its lines.
fuzz_build() {
  CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DHUB_FUZZ=ON -DHUB_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" >/dev/null
  cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/%/_fuzz}"
}
step "fuzz build" fuzz_build

# fuzz_one <target>: runs one target, its output in <out>/<target>/log and "<exit code> <seconds>" in
# <out>/<target>/status. libFuzzer runs every input of both folders first, the committed ones read only, then
# makes new inputs into the first folder until the time is up.
out=$build/fuzz-out
fuzz_one() {
  local t=$1 start=$SECONDS status=0
  rm -rf "${out:?}/$t"
  mkdir -p "$out/$t/new"
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout="$input_timeout" -print_final_stats=1 \
    -artifact_prefix="$out/$t/" "$out/$t/new" "fuzz/corpus/$t" >"$out/$t/log" 2>&1 || status=$?
  echo "$status $((SECONDS - start))" >"$out/$t/status"
}

# One target per core at a time: each runs on one thread, so one after another left all cores but one idle.
fuzz_run() {
  local t a status took running=0 cores
  local failed=()
  cores=$(nproc)
  for t in "${targets[@]}"; do
    if [ "$running" -ge "$cores" ]; then
      wait -n
      running=$((running - 1))
    fi
    fuzz_one "$t" &
    running=$((running + 1))
  done
  wait
  for t in "${targets[@]}"; do
    read -r status took <"$out/$t/status"
    if [ "$status" = 0 ]; then
      echo "fuzz: $t $(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$t/log" | tail -1) ($took s)" >&2
    else
      tail -n 60 "$out/$t/log" >&2
      for a in "$out/$t"/crash-* "$out/$t"/timeout-* "$out/$t"/oom-* "$out/$t"/leak-*; do
        if [ -e "$a" ]; then echo "fuzz: $t: replay with $build/fuzz/${t}_fuzz $a" >&2; fi
      done
      failed+=("$t")
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]} (logs in $out)" >&2
    exit 1
  fi
}
step "fuzz run" fuzz_run
