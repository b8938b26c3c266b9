#!/usr/bin/env bash
# Makes the sample streams under examples/: three one-second MPEG-TS
# segments of a test picture and tone, once in the clear and once encrypted
# with AES-128-CBC (key examples/aes/key.bin, IV = media sequence number).
# Needs ffmpeg and openssl; the results are committed, so users never run it.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ffmpeg -loglevel error -f lavfi -i testsrc=size=160x90:rate=10 \
  -f lavfi -i sine=frequency=440:sample_rate=22050 -t 3 \
  -c:v mpeg2video -b:v 100k -g 10 -c:a mp2 -b:a 32k -ar 22050 \
  -f hls -hls_time 1 -hls_list_size 0 -hls_flags independent_segments \
  -hls_segment_filename "$work/seg%d.ts" "$work/playlist.m3u8"

rm -rf clear aes
mkdir -p clear aes
cp "$work"/seg*.ts "$work/playlist.m3u8" clear/

key=000102030405060708090a0b0c0d0e0f
printf '%s' "$key" | xxd -r -p > aes/key.bin
sed 's|^#EXT-X-MEDIA-SEQUENCE:.*|&\n#EXT-X-KEY:METHOD=AES-128,URI="key.bin"|' \
  "$work/playlist.m3u8" > aes/playlist.m3u8
for f in "$work"/seg*.ts; do
  n=$(basename "$f" .ts); n=${n#seg}
  iv=$(printf '%032x' "$n")
  openssl enc -aes-128-cbc -K "$key" -iv "$iv" -in "$f" -out "aes/seg$n.ts"
done
cat clear/seg0.ts clear/seg1.ts clear/seg2.ts > expected.ts
