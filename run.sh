#!/usr/bin/env bash
# Installs what is missing, builds the tool (Release) and runs it with the
# given arguments: ./run.sh -i playlist.m3u8 -o out.ts
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target hlsfetch -j2 >/dev/null
cd - >/dev/null
exec "$(dirname "$0")/build/hlsfetch" "$@"
