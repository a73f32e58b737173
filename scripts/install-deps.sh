#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need; quiet when all are there.
# With "windows", also what the Windows builds need (scripts/test-windows.sh).
#
#   scripts/install-deps.sh [windows]
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev libfmt-dev
  libhowardhinnant-date-dev tzdata ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm-16  # the fuzz build; llvm-symbolizer names a crash's functions and lines
  zlib1g-dev chromium  # the browser tests drive headless Chromium over its DevTools protocol
)
if [ "${1:-}" = windows ]; then
  # mingw-w64 with the posix thread model, wine64 for the x86-64 tests, tclsh to make SQLite's amalgamation,
  # dpkg-source to unpack Debian's source packages.
  packages+=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine64 tcl dpkg-dev)
fi

# One query for all of them: each dpkg-query reads the whole package database first, and one per package took
# seconds on every run. A package dpkg does not know is left out of the answer (its complaint on standard
# error, and the exit code it makes, mean only that).
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Eksik paketler var, root olarak çalıştırın: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
