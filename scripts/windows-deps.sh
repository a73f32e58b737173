#!/usr/bin/env bash
# Prepares the third-party code of the Windows builds from Debian's own sources, for i686 and x86-64, in
# Release, once: SQLite's amalgamation, date/tz, GoogleTest, Boost.JSON and Boost.URL, libcurl with Schannel
# (Windows' own TLS), and a folder of links to the header-only libraries. Nothing of the system's apt setup
# changes: the source packages come through an apt state of this script's own.
#
#   scripts/windows-deps.sh [i686|x86_64 …]     # both targets when none is named
#
# HUB_WINDOWS_DEPS names the output folder (default build/windows-deps); each target's folder is skipped when
# its stamp says it is complete. cmake/windows-deps.cmake imports the result.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=$(realpath -m "${HUB_WINDOWS_DEPS:-build/windows-deps}")
jobs=${HUB_JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(i686 x86_64)
# The release is pinned by name: the security archive lacks some of the source files.
release=bookworm
stamp_version=2  # raise when what this script builds changes

mkdir -p "$out"
step() {  # step <name> <command …>: runs the command and prints how long it took
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "windows-deps: $name $((SECONDS - start))s" >&2
}

# ---- the source packages, through a private apt state ----
fetch_sources() {
  local st=$out/apt
  mkdir -p "$st/etc/sources.list.d" "$st/etc/preferences.d" "$st/state/lists/partial" \
    "$st/cache/archives/partial" "$out/src"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $release main" \
    >"$st/etc/sources.list"
  local apt=(apt-get -qq -o "Dir::Etc::SourceList=$st/etc/sources.list" -o "Dir::Etc::SourceParts=$st/etc/sources.list.d"
    -o "Dir::Etc::PreferencesParts=$st/etc/preferences.d" -o "Dir::State=$st/state" -o "Dir::Cache=$st/cache"
    -o APT::Sandbox::User=root -o DPkg::Lock::Timeout=600)
  "${apt[@]}" update
  (cd "$out/src" && "${apt[@]}" source --download-only "sqlite3/$release" "howardhinnant-date/$release" "curl/$release")
  local dsc
  for dsc in "$out"/src/*.dsc; do
    local name
    name=$(basename "$dsc" .dsc)
    name=${name%%_*}
    rm -rf "$out/src/$name"
    # apt has checked every file against the signed index; dpkg-source lacks the uploaders' keys.
    dpkg-source -q -x "$dsc" "$out/src/$name" >/dev/null 2>&1
  done
  ln -sfn "$out/src/howardhinnant-date" "$out/src/date"
}

# SQLite's amalgamation (sqlite3.c): Debian ships the tree only, and its makefile builds the one file (tclsh).
make_amalgamation() {
  local b=$out/src/sqlite-bld
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && "$out/src/sqlite3/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  mkdir -p "$out/src/sqlite-amalgamation"
  cp "$b/sqlite3.c" "$b/sqlite3.h" "$out/src/sqlite3/src/sqlite3ext.h" "$out/src/sqlite-amalgamation/"
}

# Header-only libraries through links: the system's include folder itself must never be on a mingw include
# path, as its glibc headers would shadow mingw's.
link_headers() {
  local inc=$out/include
  mkdir -p "$inc"
  ln -sfn /usr/include/boost "$inc/boost"
  ln -sfn /usr/include/fmt "$inc/fmt"
  ln -sfn "$out/src/date/include/date" "$inc/date"
  ln -sfn /usr/src/googletest/googletest/include/gtest "$inc/gtest"
  ln -sfn /usr/src/googletest/googlemock/include/gmock "$inc/gmock"
}

if [ ! -f "$out/src/.stamp-$stamp_version" ]; then
  step "sources" fetch_sources
  step "sqlite3.c" make_amalgamation
  touch "$out/src/.stamp-$stamp_version"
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

for t in "${targets[@]}"; do
  case $t in i686 | x86_64) ;; *) echo "windows-deps: bilinmeyen hedef: $t (i686 ya da x86_64)" >&2 && exit 2 ;; esac
  [ -f "$out/$t/.stamp-$stamp_version" ] && continue
  rm -rf "$out/$t" "$out/build-$t"
  step "$t libraries" build_libs "$t"
  step "$t libcurl" build_curl "$t"
  touch "$out/$t/.stamp-$stamp_version"
done
