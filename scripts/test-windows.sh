#!/usr/bin/env bash
# Builds the hub for Windows from this machine and tests what can run here: the i686 program (windows-386, the
# product's target) is compiled and linked, as this kernel runs no 32-bit programs; the x86-64 test programs
# are compiled, linked and run through ctest under wine64, and the x86-64 program is linked and run under
# wine64 as a restaurant runs it (scripts/test-windows-program.sh). Exits non-zero on any failure.
#
# Lean on purpose: third-party code in Release once per machine (scripts/windows-deps.sh keeps it in the
# user's cache, keyed by what goes into it, for every clone), the hub's code at -O1 without debug information
# and without sanitizers; ccache serves when installed (CCACHE_DISABLE=1 turns it off).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/step.sh
scripts/install-deps.sh windows
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
targets=(${HUB_WINDOWS_TARGETS:-i686 x86_64})

deps=$(step "windows deps" scripts/windows-deps.sh "${targets[@]}")

# Each build makes only what this run uses. The i686 build compiles every library and links the program, which
# is what can be proved here (this kernel runs no 32-bit programs), so its tests, the same code as the x86-64
# build's, stay out; HUB_WINDOWS_I686_TESTS=1 compiles and links them too, by hand. The x86-64 build makes the
# test programs that run under wine, and the program, which the last step starts. One compile per core, as in
# scripts/test.sh: beside the Linux build, more would only hold more memory. Without the tests' precompiled
# header: with it, g++ instantiates in every test file the templates that the header's inline code uses, and
# the test files took 8% longer, besides the 70 s of the header itself.
windows_build() {  # windows_build <folder> <target> <tests ON|OFF> <build target …>
  cmake -S . -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-mingw-$2.cmake" \
    -DHUB_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g0" \
    -DHUB_TESTS="$3" -DHUB_PCH=OFF >/dev/null
  cmake --build "$1" --parallel "$(nproc)" --target "${@:4}"
}
for t in "${targets[@]}"; do
  build=${HUB_BUILD_DIR_PREFIX:-build/windows}-$t
  if [ "$t" = x86_64 ]; then
    step "$t build" windows_build "$build" "$t" ON hub_test_programs velisto-rir-odazazedov
  elif [ "${HUB_WINDOWS_I686_TESTS:-0}" = 1 ]; then
    step "$t build" windows_build "$build" "$t" ON all
  else
    step "$t build" windows_build "$build" "$t" OFF velisto-rir-odazazedov
  fi
done

# HUB_WINDOWS_BUILD_ONLY=1 stops here, with the builds made (.ci/run makes them beside the Linux steps).
[ "${HUB_WINDOWS_BUILD_ONLY:-0}" = 1 ] && exit 0
case " ${targets[*]} " in *" x86_64 "*) ;; *) exit 0 ;; esac
# A prefix of the build's own, made before the tests so its first-use setup is not charged to a test, and
# one wine server kept for the whole run: test programs that start together otherwise race to start it.
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine} WINEDEBUG=-all
mkdir -p "$(dirname "$WINEPREFIX")"
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver="$(dirname "$(realpath "$wine64")")/wineserver"
trap '"$wineserver" -k 2>/dev/null || true' EXIT
wine_prefix() {
  "$wine64" wineboot --init </dev/null >/dev/null 2>&1
  "$wineserver" -w
  "$wineserver" -p
  # wine's own services start with the first program and keep its output open: started here, away from the
  # pipes through which ctest reads a test program, ctest does not wait for them after the program has ended.
  "$wine64" wineboot </dev/null >/dev/null 2>&1
}
step "wine prefix" wine_prefix

# A test program that fails is tried again, as a guard against wine itself: before wine's services were
# started above, a program now and then seemed to hang after its last test while ctest waited for the
# services that had inherited its output, and it still does now and then under a full parallel run (three
# programs cut at the same moment at their limit, their last output the test program's first line). Twice
# more, as a retry may meet such a hang too; a failure that comes back each time fails the run.
step "wine tests" ctest --test-dir "${HUB_BUILD_DIR_PREFIX:-build/windows}-x86_64" --output-on-failure \
  -j "$(nproc)" --repeat until-pass:3

# The program itself, which no test program starts: a fault of the Windows program alone (its paths with
# Turkish letters, its console stop, its standard error) shows only here.
step "wine program" scripts/test-windows-program.sh "${HUB_BUILD_DIR_PREFIX:-build/windows}-x86_64"
