# Sourced by the CI scripts. step <name> <command …> runs the command and says how long it took on standard
# error; when HUB_STEP_LOG names a file, it also appends "<name><TAB><seconds><TAB><load_1m at the end>" there
# (with " (exit N)" after the name when it failed), which scripts/build-time.sh reads. The command runs in a
# subshell with errexit on, so that a function stops at its first failure; what it prints on standard output
# is the caller's to take, as with $(…). The step's exit status is the command's. Never call it as a condition
# or beside || or &&: bash then ignores set -e within it, and a function would run on past a failure.
step() {
  local name=$1 start=$EPOCHREALTIME status=0 errexit=+e took
  shift
  [[ $- == *e* ]] && errexit=-e
  set +e
  (set -e; "$@")
  status=$?
  set "$errexit"
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  [ "$status" = 0 ] || name="$name (exit $status)"
  echo "step: $name ${took}s" >&2
  if [ -n "${HUB_STEP_LOG:-}" ]; then
    printf '%s\t%s\t%s\n' "$name" "$took" "$(cut -d' ' -f1 /proc/loadavg)" >>"$HUB_STEP_LOG"
  fi
  return "$status"
}
