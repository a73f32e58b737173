#!/usr/bin/env bash
# Fails, naming each header with the compiler's complaint, when a header under src/ does not compile on its
# own: a file that includes only it, compiled with g++ -std=gnu++23 -fsyntax-only -I src. The unity build
# compiles a header after whatever the files before it in the batch included, so one that lacks an include
# of its own builds there and fails in the builds that HUB_UNITY=OFF or HUB_UNITY_BATCH make. The headers of
# Windows files (those that include a Windows system header or platform/windows_text.hpp) are compiled by
# mingw's g++ with the Windows build's definitions, the system's header-only libraries reached through a
# folder of links as scripts/windows-deps.sh reaches them. One compile per core (HUB_JOBS to change it).
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The system's include folder must never be on a mingw include path: fmt alone, through a link.
mkdir "$out/windows-include" "$out/failed"
ln -s /usr/include/fmt "$out/windows-include/fmt"
export out

find src -name '*.hpp' | LC_ALL=C sort >"$out/headers"
grep -lE '^[[:space:]]*#[[:space:]]*include[[:space:]]*(<(windows|win[a-z0-9]*|ws2[a-z0-9]*)\.h>|"platform/windows_text\.hpp")' \
  $(cat "$out/headers") >"$out/windows" || true

# GCC collects its garbage each time its heap has doubled from 128 MB; a header that reaches the JSON field
# tables or Beast peaks at 600 MB, and collecting only past 4 GB, as the sanitizer builds do, took a sixth off
# its time.
export gc_params="--param=ggc-min-expand=1000 --param=ggc-min-heapsize=4194304"

check() {  # check <header>: a file that includes only it, compiled for the system the header is for
  local header=$1 cc=(g++ -std=gnu++23 -fsyntax-only -I src)
  if grep -qxF "$header" "$out/windows"; then
    cc=(x86_64-w64-mingw32-g++-posix -std=gnu++23 -fsyntax-only -I src -isystem "$out/windows-include"
      -D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DNOMINMAX -DWIN32_LEAN_AND_MEAN -DNOGDI -DFMT_HEADER_ONLY=1)
  fi
  cc+=($gc_params)
  local log="$out/failed/${header//\//_}"
  if printf '#include "%s"\n' "${header#src/}" | "${cc[@]}" -x c++ - >"$log" 2>&1; then
    rm -f "$log"
  else
    sed -i "1i == $header (${cc[0]})" "$log"
  fi
}
export -f check
xargs -P "${HUB_JOBS:-$(nproc)}" -I{} bash -c 'check "$1"' _ {} <"$out/headers"

total=$(wc -l <"$out/headers")
if compgen -G "$out/failed/*" >/dev/null; then
  echo "check-headers: headers that do not compile on their own (each must include what it uses):" >&2
  for f in "$out"/failed/*; do head -n 20 "$f" >&2; done
  exit 1
fi
echo "check-headers: each of the $total headers under src/ compiles on its own"
