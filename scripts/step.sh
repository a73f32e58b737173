# Sourced by the CI scripts. step <name> <command …> runs the command and says how long it took on standard
# error; when HUB_STEP_LOG names a file, it also appends "<name><TAB><seconds><TAB><load_1m at the end>" there
# (with " (exit N)" after the name when it failed), which scripts/build-time.sh reads. The command runs in a
# subshell with errexit on, so that a function stops at its first failure; what it prints on standard output
# is the caller's to take, as with $(…). The step's exit status is the command's. Never call it as a condition
# or beside || or &&: bash then ignores set -e within it, and a function would run on past a failure.
step() {
  local name=$1 start=$EPOCHREALTIME status=0 errexit=+e
  shift
  [[ $- == *e* ]] && errexit=-e
  set +e
  (set -e; "$@")
  status=$?
  set "$errexit"
  [ "$status" = 0 ] || name="$name (exit $status)"
  step_took "$name" "$start"
  return "$status"
}

# step_took <name> <start, as $EPOCHREALTIME>: says how long the step that began then has taken, as step does.
step_took() {
  local took
  took=$(awk -v a="$2" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  echo "step: $1 ${took}s" >&2
  if [ -n "${HUB_STEP_LOG:-}" ]; then
    printf '%s\t%s\t%s\n' "$1" "$took" "$(cut -d' ' -f1 /proc/loadavg)" >>"$HUB_STEP_LOG"
  fi
}
