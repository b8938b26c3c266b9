#!/usr/bin/env bash
# Installs what is missing, builds the tool (Release) and runs it with the
# given arguments: ./run.sh -i playlist.m3u8 -o out.ts
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh --tool-only
# The tests are not built here (test.sh turns them back on), so running the
# tool needs none of their packages.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHLSFETCH_TESTS=OFF >/dev/null
cmake --build build --target hlsfetch -j2 >/dev/null
cd - >/dev/null
exec "$(dirname "$0")/build/hlsfetch" "$@"
