#!/usr/bin/env bash
# How soon a player reading `hlsfetch -o -` gets its first byte.
#
#   bench/pipe.sh [-r RUNS]
#
# W: 600 segments of 500 KB (random bytes in whole 188-byte packets) served
#    by nginx through bench/wan/wanproxy (40 ms of round trip, 4 MB/s per
#    connection), `-thread 8 -o -`: the first and the last byte on the pipe.
# L: a live playlist of 1-second segments (100 KB each) that gains one every
#    0.5 s, `-live -thread 4 -o -`: the first byte on the pipe.
# Times count from the start of the tool's process; medians of RUNS
# (default 3) are printed as a markdown table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=3
while getopts "r:" opt; do
  case $opt in
    r) runs=$OPTARG ;;
    *) sed -n '2,13s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

build=$root/build
cmake --build "$build" --target hlsfetch -j2 >/dev/null
tool=$build/hlsfetch
if [[ ! -x "$build/wanproxy" || "$here/wan/wanproxy.cc" -nt "$build/wanproxy" ]]; then
  g++ -std=c++23 -O2 -Wall -Wextra -pthread "$here/wan/wanproxy.cc" -o "$build/wanproxy"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# serve ROOT: nginx on a free loopback port; sets $port.
serve() {
  mkdir -p "$work/nginx"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    cat >"$work/nginx/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off; sendfile on; keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi; default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $1; location ~ \.m3u8\$ { expires -1; } }
}
EOF
    /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return
      sleep 0.05
    done
  done
  echo "cannot start nginx" >&2; exit 1
}

# The reader: the seconds from $1 (epoch seconds) to its first byte and to
# the end of its input.
cat >"$work/reader.py" <<'EOF'
import sys, time
start = float(sys.argv[1])
first = None
while True:
    b = sys.stdin.buffer.read1(1 << 16)
    if not b:
        break
    if first is None:
        first = time.time() - start
        if len(sys.argv) > 2:
            break
print("%.3f %.3f" % (first if first is not None else -1, time.time() - start))
EOF

# piped ONE_BYTE ARGS...: "first last" seconds of `hlsfetch ARGS -o - | reader`.
piped() {
  local once=$1; shift
  local start
  start=$(date +%s.%N)
  { "$tool" "$@" -o - -q 2>/dev/null || true; } | python3 "$work/reader.py" "$start" ${once:+once}
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# W: the segments, nginx, the proxy.
mkdir -p "$work/w"
for ((i = 0; i < 600; i++)); do head -c $((2660 * 188)) /dev/urandom >"$work/w/seg$i.ts"; done
{
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n'
  for ((i = 0; i < 600; i++)); do printf '#EXTINF:3.0,\nseg%d.ts\n' "$i"; done
  printf '#EXT-X-ENDLIST\n'
} >"$work/w/index.m3u8"
serve "$work/w"
pf=$work/proxy-port
"$build/wanproxy" --upstream "$port" --rtt-ms 40 --rate-mbps 4 --port-file "$pf" &
pids+=($!)
for _ in $(seq 100); do [[ -s $pf ]] && break; sleep 0.05; done
wan=http://127.0.0.1:$(cat "$pf")

: >"$work/w.samples"
for ((r = 0; r < runs; r++)); do
  piped "" -i "$wan/index.m3u8" -thread 8 -t "$work/tw" >>"$work/w.samples"
done

# L: a playlist that a loop extends every 0.5 s.
mkdir -p "$work/l"
for ((i = 0; i < 400; i++)); do head -c 100000 /dev/urandom >"$work/l/seg$i.ts"; done
live_list() {  # the playlist of segments 0..$1
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n'
  for ((i = 0; i <= $1; i++)); do printf '#EXTINF:1.0,\nseg%d.ts\n' "$i"; done
}
serve "$work/l"
: >"$work/l.samples"
for ((r = 0; r < runs; r++)); do
  live_list 2 >"$work/l/live.m3u8"
  (
    for ((n = 3; n < 400; n++)); do
      sleep 0.5
      live_list "$n" >"$work/l/live.tmp" && mv "$work/l/live.tmp" "$work/l/live.m3u8"
    done
  ) &
  grower=$!
  piped once -i "http://127.0.0.1:$port/live.m3u8" -live -thread 4 -t "$work/tl$r" >>"$work/l.samples"
  kill "$grower" 2>/dev/null || true; wait "$grower" 2>/dev/null || true
done

printf '## Pipe: the first byte a player gets (bench/pipe.sh -r %d, %s, %s)\n\n' "$runs" \
  "2-core VM" "$(date -u +%Y-%m-%d)"
printf '| set | first byte s | last byte s |\n|---|---:|---:|\n'
printf '| W: 600 x 500 KB, 40 ms RTT, 4 MB/s, -thread 8 | %s | %s |\n' \
  "$(cut -d' ' -f1 "$work/w.samples" | median)" "$(cut -d' ' -f2 "$work/w.samples" | median)"
printf '| L: -live, a segment every 0.5 s, -thread 4 | %s | - |\n' \
  "$(cut -d' ' -f1 "$work/l.samples" | median)"
