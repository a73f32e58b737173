#!/usr/bin/env bash
# Installs what is missing, builds every component with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test; then builds only the tests of concurrent code with ThreadSanitizer, in a folder of
# their own, and runs them again. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/step.sh
scripts/install-deps.sh
# Share compiled objects between checkouts and build folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${HUB_BUILD_DIR:-build/test}
# One compile per core: Ninja's default of two more only makes them share the cores and their caches (on 2
# cores the build took 6% longer).
cores=$(nproc)
# The AddressSanitizer build is clang's: it compiles the hub and its tests with the same sanitizers in a quarter
# of the processor time g++ takes (on 2 cores, beside the Windows builds, in 11 minutes against 27). g++, which
# builds the program, still compiles every file and runs tests in the ThreadSanitizer build below and in the
# Windows builds (mingw), whose tests run under wine.
asan_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug -DHUB_SANITIZE=ON \
    -DHUB_TESTS=ON >/dev/null
  cmake --build "$build" --parallel "$cores"
}
step "asan build" asan_build
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A report names functions, files and lines (Debian keeps the symbolizer off PATH).
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
# A test program spends part of its time waiting on sockets, child processes and the disk, so twice as many
# run at once as there are cores: on 2 cores the run takes three quarters of the time.
jobs=$((2 * cores))
step "asan tests" ctest --test-dir "$build" --output-on-failure -j "$jobs"

# ThreadSanitizer excludes AddressSanitizer, so it has its own folder, and only the targets of the concurrency
# tests are built there. Without optimisation and precompiled header it compiles fastest; the tests are short.
tsan=${HUB_TSAN_BUILD_DIR:-build/tsan}
tsan_targets=(
  engine_concurrency_tests
  cloud_concurrency_tests
  lanapi_concurrency_tests
  printing_concurrency_tests
  sync_concurrency_tests
  webui_concurrency_tests
  lanapi_stream_tests
  auth_tests
  app_concurrency_tests
  service_concurrency_tests
  store_concurrency_tests
)
tsan_build() {
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHUB_TSAN=ON -DHUB_TESTS=ON -DHUB_PCH=OFF >/dev/null
  cmake --build "$tsan" --parallel "$cores" --target "${tsan_targets[@]}"
}
step "tsan build" tsan_build
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
tsan_tests=$(IFS="|"; echo "${tsan_targets[*]}")
# With the long cases some of them run as entries of their own (<target>.<Suite.Case>).
step "tsan tests" ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -R "^(${tsan_tests})(\\..+)?\$"
