#!/usr/bin/env bash
# Fails, naming each file:line, when a preprocessor conditional on _WIN32 appears in src/, cmd/ or tests/
# outside src/platform: the system is chosen by CMake picking a file, or asked through platform::kWindows.
set -euo pipefail
cd "$(dirname "$0")/.."

found=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' --include='*.ipp' \
  '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif|elifdef|elifndef)\b.*\b_WIN32\b' src cmd tests \
  | grep -v '^src/platform/' || true)

if [[ -n "$found" ]]; then
  echo "check-platform: _WIN32 in a preprocessor conditional outside src/platform (let CMake pick the file," >&2
  echo "or use hub::platform::kWindows from platform/system.hpp):" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-platform: no _WIN32 conditional outside src/platform"
