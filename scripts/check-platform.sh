#!/usr/bin/env bash
# Fails, naming each file:line, when a preprocessor conditional on _WIN32 (or _WIN64, WIN32, the MinGW or
# MSVC compiler macros) appears in src/, cmd/ or tests/ outside src/platform: the system is chosen by CMake
# picking a file, or asked through platform::kWindows.
set -euo pipefail
cd "$(dirname "$0")/.."

conditional='^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif|elifdef|elifndef)\b'
windows='\b(_WIN32|_WIN64|WIN32|__MINGW32__|__MINGW64__|_MSC_VER)\b'
found=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' --include='*.ipp' \
  "$conditional.*$windows" src cmd tests | grep -v '^src/platform/' || true)

if [[ -n "$found" ]]; then
  echo "check-platform: a Windows conditional of the preprocessor outside src/platform (let CMake pick the file," >&2
  echo "or use hub::platform::kWindows from platform/system.hpp):" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-platform: no Windows conditional outside src/platform"
