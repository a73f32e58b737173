#!/usr/bin/env bash
# Fails, naming each file:line, when src/ or cmd/ holds code that a build's NDEBUG changes (an assert, a
# conditional on NDEBUG): CI builds and tests Debug, the restaurants run Release, and what runs there must be
# what the tests ran. A fault is refused the same way in every build, or the build stops where it is.
set -euo pipefail
cd "$(dirname "$0")/.."

found=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' --include='*.ipp' \
  '\bNDEBUG\b|(^|[^_[:alnum:]])assert[[:space:]]*\(' src cmd || true)

if [[ -n "$found" ]]; then
  echo "check-build-alike: code that differs between the Debug and the Release build:" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-build-alike: the Debug and the Release build run the same code"
