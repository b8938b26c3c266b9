#!/usr/bin/env bash
# Checks the Windows zip as a user gets it: unpacked into an empty folder
# and run under a new, empty Wine prefix (nothing of the build beside it),
# it shows its version, naming the Windows libraries, and downloads the
# AES-128 example byte for byte; the zip holds the README and the licence
# texts of what it ships (FFmpeg's LGPL among them).
#   scripts/windows/zip_test.sh build-win/hlsfetch-<version>-win64.zip
set -euo pipefail
cd "$(dirname "$0")/../.."
zip=$(realpath "${1:?usage: scripts/windows/zip_test.sh ZIP}")
wine=${HLSFETCH_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "zip_test: $*" >&2; exit 1; }

name=$(basename "$zip" .zip)
(cd "$scratch" && cmake -E tar xf "$zip")
folder="$scratch/$name"
for f in hlsfetch.exe README.md licenses/ffmpeg/COPYING.LGPLv2.1 licenses/curl/COPYING \
  licenses/openssl/LICENSE.txt licenses/nghttp2/COPYING; do
  [[ -e $folder/$f ]] || fail "$name.zip lacks $f"
done

run() {  # run ARGS...: the unpacked tool, from its folder, in the new prefix
  (cd "$folder" && WINEPREFIX="$scratch/wine" WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d \
    "$wine" ./hlsfetch.exe "$@")
}

version=$(run -version 2>&1) || fail "hlsfetch.exe -version failed: $version"
grep -q '^hlsfetch ' <<<"$version" || fail "-version: no version line: $version"
grep -q 'Schannel' <<<"$version" || fail "-version does not name Schannel: $version"
grep -q 'Windows' <<<"$version" || fail "-version does not name Windows: $version"

cp -r examples/aes "$scratch/aes"
run -i 'Z:'"${scratch//\//\\}"'\aes\playlist.m3u8' -o 'Z:'"${scratch//\//\\}"'\out.ts' \
  -t 'Z:'"${scratch//\//\\}"'\tmp' > "$scratch/run.log" 2>&1 ||
  { cat "$scratch/run.log" >&2; fail "the download failed"; }
cmp -s "$scratch/out.ts" examples/expected.ts || fail "the download is not examples/expected.ts"
echo "zip_test: $name.zip: version, a download, licences: ok"
