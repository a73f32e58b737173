#!/usr/bin/env bash
# The x86-64 Windows program under wine64, as a restaurant runs it: started on a data folder whose path has
# Turkish letters, it answers /hub/v1/info and the setup page /kurulum on loopback, `backup --out` (the
# program again) copies its database beside it, and Ctrl+C stops it with exit code 0 and the stop's lines.
# Every log line must reach standard error, a file here, while the program runs, not only at its exit. What
# the program printed is shown at the end, and on any failure. Exits non-zero on any failure.
#
#   scripts/test-windows-program.sh <the x86-64 build folder>
#
# scripts/test-windows.sh runs it after the test programs, with WINEPREFIX and wine's server set up there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?the x86-64 build folder}
exe=$(realpath "$build/cmd/velisto-rir-odazazedov/velisto-rir-odazazedov.exe")
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=${WINEDEBUG:--all}
# Wine reads the command line's bytes in the locale's character set: UTF-8, whatever the caller's locale.
export LC_ALL=C.UTF-8
# How long the program may take to reach what is waited for: only a hung program reaches it.
cap=120

root=$(realpath -m "$build/program")
rm -rf "$root"
dir="$root/Çalışma Ğüşöç"
mkdir -p "$dir"
out=$root/stdout err=$root/stderr
windows_path() { "$wine64" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
data=$(windows_path "$dir/veri")
copy=$(windows_path "$dir/yedek.db")

pid=
shown=0
show() {
  [ "$shown" = 1 ] && return
  shown=1
  local f
  for f in "$out" "$err" "$root"/backup.*; do
    [ -f "$f" ] && printf -- '--- %s\n%s\n' "${f#"$root"/}" "$(tr -d '\r' <"$f")" >&2
  done
}
fail() {
  echo "wine program: $*" >&2
  show
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  exit 1
}
trap 'show' EXIT

# await <file> <text>: until a line of the file holds the text, while the program runs, up to the cap.
await() {
  local deadline=$((SECONDS + cap))
  until grep -qF -- "$2" "$1"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      grep -qF -- "$2" "$1" && return 0
      return 1
    fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# The process is wine's own, whose SIGINT handler (set whatever the script's background commands inherit)
# raises the console's Ctrl+C event: the program's stop.
(cd "$root" && exec "$wine64" "$exe" run --data-dir "$data" --port 0) </dev/null >"$out" 2>"$err" &
pid=$!
await "$err" "INFO listening on " || fail "no \"listening on\" line on standard error while it runs"
port=$(tr -d '\r' <"$out" | sed -n 's/^listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p')
[ -n "$port" ] || fail "standard output names no port"
grep -qF "; veri klasörü $data" "$err" || fail "the start's line does not name the data folder $data"

info=$(curl -sS --max-time "$cap" "http://127.0.0.1:$port/hub/v1/info") || fail "/hub/v1/info: no answer"
case $info in *'"state":"UNREGISTERED"'*"\"port\":$port"*) ;; *) fail "/hub/v1/info answered: $info" ;; esac
page=$(curl -sS --max-time "$cap" -w '\n%{http_code}' "http://127.0.0.1:$port/kurulum") ||
  fail "/kurulum: no answer"
[ "${page##*$'\n'}" = 200 ] || fail "/kurulum answered ${page##*$'\n'}"
case $page in *":$port/"*) ;; *) fail "/kurulum names no address with port $port" ;; esac

backup_code=0
(cd "$root" && exec "$wine64" "$exe" backup --data-dir "$data" --out "$copy") </dev/null \
  >"$root/backup.stdout" 2>"$root/backup.stderr" || backup_code=$?
[ "$backup_code" = 0 ] || fail "backup --out exited $backup_code"
[ "$(tr -d '\r' <"$root/backup.stdout")" = "Yedek alındı: $copy (durum UNREGISTERED, son sıra 0, 0 işlem)" ] ||
  fail "backup --out printed another line"
[ "$(head -c 15 "$dir/yedek.db")" = "SQLite format 3" ] || fail "the copy is no SQLite database"

kill -INT "$pid"
deadline=$((SECONDS + cap))
while kill -0 "$pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "still running ${cap}s after Ctrl+C"
  sleep 0.1
done
code=0
wait "$pid" || code=$?
pid=
[ "$code" = 0 ] || fail "exited $code after Ctrl+C"
log=$(tr -d '\r' <"$err")
grep -qF "INFO kapanıyor: yeni bağlantılar alınmıyor, en çok 10s bekleniyor" <<<"$log" ||
  fail "no stop line on standard error"
[[ $(tail -n 1 <<<"$log") == *" INFO ana bilgisayar durdu" ]] ||
  fail "standard error does not end with the stop's last line"
! grep -qF "kapanış: " <<<"$log" || fail "a wait of the stop ran out"
[ "$log" = "$(cat "$dir/veri/logs/rir-odazazedov.log")" ] || fail "standard error is not the log file"
show
echo "wine program: served on port $port, backed up, stopped on Ctrl+C with exit code 0" >&2
