#!/usr/bin/env bash
# Prepares the third-party code of the Windows builds from Debian's own sources, for i686 and x86-64, in
# Release, once: SQLite's amalgamation, date/tz, GoogleTest, Boost.JSON and Boost.URL, libcurl with Schannel
# (Windows' own TLS), and a folder of links to the header-only libraries. Nothing of the system's apt setup
# changes: the source packages come through an apt state of this script's own.
#
#   scripts/windows-deps.sh [i686|x86_64 …]     # both targets when none is named
#
# The result lives outside the clone, in a folder of the user's cache named by a key of everything that goes
# into it: this script and the CMake files it builds with, the source packages' files and checksums, the host
# packages whose sources and headers it uses, and the toolchain. A second run, from this clone or a fresh
# one, reuses it; a change to any of them builds a new folder. Prints the folder on standard output, and
# links build/windows-deps (where cmake/windows-deps.cmake looks by default) to it.
#
# HUB_WINDOWS_DEPS names the folder instead (emptied and built again when its key differs); HUB_CACHE_DIR the
# cache (default ~/.cache/velisto-hub). Each target's folder is skipped when its stamp says it is complete.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/step.sh
repo=$PWD
jobs=${HUB_JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(i686 x86_64)
for t in "${targets[@]}"; do
  case $t in i686 | x86_64) ;; *) echo "windows-deps: bilinmeyen hedef: $t (i686 ya da x86_64)" >&2 && exit 2 ;; esac
done
# The release is pinned by name: the security archive lacks some of the source files.
release=bookworm
sources=("sqlite3/$release" "howardhinnant-date/$release" "curl/$release")
# What else goes into the libraries: the host's sources and headers they are built from or linked to, the
# compilers, binutils, mingw's runtime and headers, CMake, and the tclsh that makes the amalgamation.
host_packages=(googletest libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libfmt-dev
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix gcc-mingw-w64-i686-posix gcc-mingw-w64-x86-64-posix
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 mingw-w64-i686-dev mingw-w64-x86-64-dev cmake tcl)
# A key's folder that no run has used for this many days goes, so that old keys do not pile up.
keep_days=30

cache=${HUB_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/velisto-hub}/windows-deps
mkdir -p "$cache"
# Clones built side by side share the cache: one run at a time prepares it, the next finds it done.
exec 9>"$cache/.lock"
flock 9

# ---- the source packages' index, in a private apt state that every key shares ----
st=$cache/apt
mkdir -p "$st/etc/sources.list.d" "$st/etc/preferences.d" "$st/state/lists/partial" "$st/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $release main" \
  >"$st/etc/sources.list"
apt=(apt-get -qq -o "Dir::Etc::SourceList=$st/etc/sources.list" -o "Dir::Etc::SourceParts=$st/etc/sources.list.d"
  -o "Dir::Etc::PreferencesParts=$st/etc/preferences.d" -o "Dir::State=$st/state" -o "Dir::Cache=$st/cache"
  -o APT::Sandbox::User=root -o DPkg::Lock::Timeout=600)
# Refreshed on every run (a few seconds), as the release's point updates bring new revisions; without the
# network the last index serves.
if ! "${apt[@]}" update; then
  if ! compgen -G "$st/state/lists/*Sources*" >/dev/null; then
    echo "windows-deps: no index of $release's sources, and it could not be fetched" >&2
    exit 1
  fi
  echo "windows-deps: the index of $release's sources could not be refreshed: the last one serves" >&2
fi

# ---- the key, and the folder it names ----
key_inputs() {
  echo "release $release"
  (cd "$repo" && sha256sum scripts/windows-deps.sh cmake/windows-deps/CMakeLists.txt cmake/mingw-common.cmake \
    cmake/toolchain-mingw-i686.cmake cmake/toolchain-mingw-x86_64.cmake)
  # Every file of the source packages by name and checksum: a new Debian revision is a new key.
  "${apt[@]}" --print-uris source "${sources[@]}" | awk '{print $2, $4}'
  dpkg-query -W -f='${Package} ${Version}\n' "${host_packages[@]}"
}
inputs=$(key_inputs)
key=$(sha256sum <<<"$inputs" | cut -c1-16)
if [ -n "${HUB_WINDOWS_DEPS:-}" ]; then
  out=$(realpath -m "$HUB_WINDOWS_DEPS")
else
  out=$cache/$key
fi
mkdir -p "$out"
if [ "$(cat "$out/.key" 2>/dev/null)" != "$key" ]; then
  # A folder the caller named that holds another key's libraries (or none): nothing of it is kept.
  find "$out" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  printf '%s\n' "$inputs" >"$out/key-inputs"
  echo "$key" >"$out/.key"
fi

# ---- the source packages ----
fetch_sources() {
  rm -rf "$out/src"
  mkdir -p "$out/src"
  (cd "$out/src" && "${apt[@]}" source --download-only "${sources[@]}")
  local dsc
  for dsc in "$out"/src/*.dsc; do
    local name
    name=$(basename "$dsc" .dsc)
    name=${name%%_*}
    rm -rf "$out/src/$name"
    # apt has checked every file against the signed index; dpkg-source lacks the uploaders' keys.
    dpkg-source -q -x "$dsc" "$out/src/$name" >/dev/null 2>&1
  done
  # The unpacked trees are what the builds use.
  rm -f "$out"/src/*.dsc "$out"/src/*.tar.* "$out"/src/*.asc
  ln -sfn howardhinnant-date "$out/src/date"
}

# SQLite's amalgamation (sqlite3.c): Debian ships the tree only, and its makefile builds the one file (tclsh).
make_amalgamation() {
  local b=$out/src/sqlite-bld
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && "$out/src/sqlite3/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  mkdir -p "$out/src/sqlite-amalgamation"
  cp "$b/sqlite3.c" "$b/sqlite3.h" "$out/src/sqlite3/src/sqlite3ext.h" "$out/src/sqlite-amalgamation/"
  rm -rf "$b"
}

# Header-only libraries through links: the system's include folder itself must never be on a mingw include
# path, as its glibc headers would shadow mingw's.
link_headers() {
  local inc=$out/include
  mkdir -p "$inc"
  ln -sfn /usr/include/boost "$inc/boost"
  ln -sfn /usr/include/fmt "$inc/fmt"
  ln -sfn ../src/date/include/date "$inc/date"
  ln -sfn /usr/src/googletest/googletest/include/gtest "$inc/gtest"
  ln -sfn /usr/src/googletest/googlemock/include/gmock "$inc/gmock"
}

if [ ! -f "$out/src/.stamp" ]; then
  step "windows deps: sources" fetch_sources
  step "windows deps: sqlite3.c" make_amalgamation
  touch "$out/src/.stamp"
fi
link_headers

# ---- the libraries, per target ----
build_libs() {
  local t=$1 prefix=$out/$1
  cmake -S "$repo/cmake/windows-deps" -B "$out/build-$t/libs" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-$t.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DHUB_DEPS_SRC="$out/src" -DHUB_DEPS_INCLUDE="$out/include" >/dev/null
  cmake --build "$out/build-$t/libs" -j "$jobs" >/dev/null
  cmake --install "$out/build-$t/libs" >/dev/null
}

# libcurl, static, HTTP and HTTPS only, TLS through Schannel: the cloud client keeps the one libcurl code
# path of the Linux build, and no OpenSSL is needed on Windows.
build_curl() {
  local t=$1 prefix=$out/$1
  cmake -S "$out/src/curl" -B "$out/build-$t/curl" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-$t.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_WINDOWS_SSPI=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNICODE=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON >/dev/null
  cmake --build "$out/build-$t/curl" -j "$jobs" >/dev/null
  cmake --install "$out/build-$t/curl" >/dev/null
}

# build_target <target>: its libraries and libcurl in <out>/<target>, stamped when complete. Only the installed
# libraries and headers are used: the build folders go.
build_target() {
  local t=$1
  rm -rf "${out:?}/$t" "$out/build-$t"
  step "windows deps: $t libraries" build_libs "$t"
  step "windows deps: $t libcurl" build_curl "$t"
  rm -rf "$out/build-$t"
  touch "$out/$t/.stamp"
}
# The targets build side by side: most of each is libcurl's configuration, one small compile after another, so
# one target after the other left all cores but one idle for minutes.
pids=()
for t in "${targets[@]}"; do
  [ -f "$out/$t/.stamp" ] && continue
  build_target "$t" &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done
[ "$failed" = 0 ] || exit 1
[ ${#pids[@]} -gt 0 ] || echo "windows-deps: reusing $out" >&2

# Other keys' folders that no run has used for a while go; a folder the caller named is left alone.
touch "$out/.used"
if [ -z "${HUB_WINDOWS_DEPS:-}" ]; then
  for d in "$cache"/*/; do
    d=${d%/}
    if [ "$d" != "$out" ] && [ -f "$d/.key" ] && [ -n "$(find "$d/.used" -mtime +"$keep_days" 2>/dev/null)" ]; then
      rm -rf "$d"
    fi
  done
  # cmake/windows-deps.cmake looks in build/windows-deps by default; a folder of its own there is left alone.
  link=$repo/build/windows-deps
  if [ -L "$link" ] || [ ! -e "$link" ]; then
    mkdir -p "$repo/build"
    ln -sfn "$out" "$link"
  fi
fi
echo "$out"
