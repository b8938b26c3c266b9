#!/usr/bin/env bash
# The one-command save of a master playlist against the way without it.
#
#   bench/join.sh [-s SECONDS] [-r RUNS] [-j THREADS]
#
# Makes (once, in bench/data/join) a master playlist whose video variant is
# SECONDS seconds (default 65: about 800 MiB) of 1280x720 H.264 in MPEG-TS
# segments, with a separate AAC audio rendition, read from local files so
# that only the tools' own work is timed. Then, alternating within each of
# RUNS rounds (default 3), whole processes under /usr/bin/time:
#   one-command  hlsfetch -variant best -o out.mp4 (download both, join)
#   two-files    hlsfetch -variant best -separate -o out.ts (download both)
#   ffmpeg-join  ffmpeg -i out.ts -i out.audio.ts -map 0 -map 1 -c copy out.mp4,
#                then rm out.ts out.audio.ts (the one command leaves only
#                out.mp4 too: it removes the renditions it joined)
# and prints the medians of wall time, user+sys CPU and peak RSS, the join's
# own cost (one-command less two-files) against ffmpeg-join, and the
# one-command save against two-files plus ffmpeg-join. Both MP4 files are
# checked to hold the same packets (ffprobe's counts per stream).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=65 runs=3 threads=4
while getopts "s:r:j:" opt; do
  case $opt in
    s) seconds=$OPTARG ;;
    r) runs=$OPTARG ;;
    j) threads=$OPTARG ;;
    *) sed -n '2,18s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

tool=$PWD/build/hlsfetch
[[ -x $tool ]] || { echo "build/hlsfetch is missing: run ./run.sh or cmake first" >&2; exit 1; }
data=$PWD/bench/data/join
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_stream() {
  rm -rf "$data"; mkdir -p "$data"
  ffmpeg -nostdin -v error -f lavfi \
    -i "testsrc2=size=1280x720:rate=25,noise=alls=30:allf=t" -t "$seconds" \
    -c:v libx264 -preset ultrafast -crf 20 -g 50 -f mpegts "$data/video.ts"
  ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:duration=$seconds" \
    -c:a aac -b:a 128k -f mpegts "$data/audio.ts"
  ffmpeg -nostdin -v error -i "$data/video.ts" -i "$data/audio.ts" -map 0:v -map 1:a -c copy \
    -f hls -hls_time 4 -hls_playlist_type vod -master_pl_name master.m3u8 \
    -var_stream_map "v:0,agroup:aud a:0,agroup:aud,default:yes,name:en" \
    -hls_segment_filename "$data/%v/seg%d.ts" "$data/%v/list.m3u8"
  echo "$seconds" >"$data/.seconds"
}
[[ -f $data/.seconds && $(cat "$data/.seconds") == "$seconds" ]] || make_stream

# One timed run: "wall cpu rss_kib" appended to $work/<name>.times.
timed() {
  local name=$1; shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/last" "$@" >/dev/null 2>"$work/$name.log" || {
    echo "$name failed:" >&2; tail -5 "$work/$name.log" >&2; exit 1; }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/last" >>"$work/$name.times"
}

one_command() {
  rm -rf "$work/a"; mkdir -p "$work/a"
  timed one-command "$tool" -i "$data/master.m3u8" -variant best -o "$work/a/out.mp4" \
    -t "$work/a/t" -thread "$threads" -q
}
two_files() {
  rm -rf "$work/b"; mkdir -p "$work/b"
  timed two-files "$tool" -i "$data/master.m3u8" -variant best -separate -o "$work/b/out.ts" \
    -t "$work/b/t" -thread "$threads" -q
  timed ffmpeg-join sh -c 'ffmpeg -nostdin -v error -y -i "$1/out.ts" -i "$1/out.audio.ts" \
    -map 0 -map 1 -c copy "$1/out.mp4" && rm "$1/out.ts" "$1/out.audio.ts"' sh "$work/b"
}

for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then one_command; two_files; else two_files; one_command; fi
done

packets() {
  ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 "$1"
}
if [[ $(packets "$work/a/out.mp4") != $(packets "$work/b/out.mp4") ]]; then
  echo "the two MP4 files differ in their packets:" >&2
  packets "$work/a/out.mp4" >&2; packets "$work/b/out.mp4" >&2
  exit 1
fi

median() {  # median of column $2 of file $1
  sort -n -k"$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'
}
size=$(du -m "$data/0" | cut -f1)
printf 'join: %s s of 1280x720 video (%s MiB) + AAC audio, local files, -thread %s, %s rounds, %s\n' \
  "$seconds" "$size" "$threads" "$runs" "$(date -u +%Y-%m-%d)"
printf '%-14s %8s %8s %9s\n' tool wall_s cpu_s rss_MiB
for n in one-command two-files ffmpeg-join; do
  printf '%-14s %8s %8s %9d\n' "$n" "$(median "$work/$n.times" 1)" "$(median "$work/$n.times" 2)" \
    $(($(median "$work/$n.times" 3) / 1024))
done
awk -v a="$(median "$work/one-command.times" 2)" -v b="$(median "$work/two-files.times" 2)" \
    -v f="$(median "$work/ffmpeg-join.times" 2)" \
    -v aw="$(median "$work/one-command.times" 1)" -v bw="$(median "$work/two-files.times" 1)" \
    -v fw="$(median "$work/ffmpeg-join.times" 1)" 'BEGIN {
  printf "join alone (one-command - two-files): %.2f s CPU against ffmpeg-join %.2f s (%.2fx)\n", a - b, f, (a - b) / f
  printf "one command against two files + ffmpeg: wall %.2f s vs %.2f s (%.2fx), CPU %.2f s vs %.2f s (%.2fx)\n", aw, bw + fw, aw / (bw + fw), a, b + f, a / (b + f)
}'
