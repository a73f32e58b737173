#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins of the system's tools it calls (dpkg-query, id, apt-get), which
# record each call: quiet when everything is there, one package query however many packages, the Turkish
# message for a user who cannot install, and the install of exactly the missing ones as root.
#
#   install_deps_test.sh <path of install-deps.sh>
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# dpkg-query -W -f=FORMAT NAME...: a package named in $MISSING is unknown (as dpkg-query says on standard
# error, ending with exit code 1), one in $REMOVED is known but removed, every other one is installed.
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
echo "dpkg-query $*" >>"$CALLS"
format=""
names=()
for a in "$@"; do
  case $a in
    -W) ;;
    -f=*) format=${a#-f=} ;;
    *) names+=("$a") ;;
  esac
done
rc=0
for n in "${names[@]}"; do
  if [[ " $MISSING " == *" $n "* ]]; then
    echo "dpkg-query: no packages found matching $n" >&2
    rc=1
    continue
  fi
  status="install ok installed"
  [[ " $REMOVED " == *" $n "* ]] && status="deinstall ok config-files"
  line=${format//'${Package}'/$n}
  line=${line//'${Status}'/$status}
  printf '%b' "$line"
done
exit $rc
FAKE
cat >"$work/bin/id" <<'FAKE'
#!/usr/bin/env bash
echo "id $*" >>"$CALLS"
echo "$USER_ID"
FAKE
cat >"$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
echo "apt-get $*" >>"$CALLS"
FAKE
chmod +x "$work/bin/"*

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the script with the stand-ins first on PATH; sets rc, out, err and calls.
run() {
  export CALLS="$work/calls" MISSING=${MISSING:-} REMOVED=${REMOVED:-} USER_ID=${USER_ID:-1000}
  : >"$CALLS"
  set +e
  PATH="$work/bin:$PATH" bash "$script" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  calls=$(cat "$CALLS")
}

expect() {  # what, got, want
  [[ "$2" == "$3" ]] || fail "$1: got [$2], want [$3]"
}

queries() {
  grep -c '^dpkg-query ' <<<"$calls" || true
}

# Everything there: nothing said, one query, nothing installed.
MISSING="" REMOVED="" run
expect "all there: exit code" "$rc" 0
expect "all there: output" "$out$err" ""
expect "all there: queries" "$(queries)" 1
grep -q '^apt-get' <<<"$calls" && fail "all there: apt-get was called"

# The Windows build's packages are asked in the same one query.
MISSING="" REMOVED="" run windows
expect "windows: exit code" "$rc" 0
expect "windows: queries" "$(queries)" 1
grep -q '^dpkg-query .* wine64' <<<"$calls" || fail "windows: wine64 not asked: $calls"

# Missing packages, and one removed with only its settings left, for a user who may not install them.
MISSING="cmake lld" REMOVED="sqlite3" USER_ID=1000 run
expect "not root: exit code" "$rc" 1
expect "not root: message" "$err" "Eksik paketler var, root olarak çalıştırın: cmake lld sqlite3"
expect "not root: output" "$out" ""
expect "not root: queries" "$(queries)" 1
grep -q '^apt-get' <<<"$calls" && fail "not root: apt-get was called"

# As root exactly the missing ones are installed, after the package lists are brought up to date.
MISSING="cmake lld" REMOVED="sqlite3" USER_ID=0 run
expect "root: exit code" "$rc" 0
expect "root: apt-get" "$(grep '^apt-get' <<<"$calls")" \
  "$(printf 'apt-get update -qq\napt-get install -y -qq --no-install-recommends cmake lld sqlite3')"
expect "root: queries" "$(queries)" 1

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install-deps.sh: all cases pass"
