#!/usr/bin/env bash
# End-to-end benchmarks: hlsfetch against other download tools on the same
# stream, served by nginx on a free loopback port.
#
#   bench/run.sh [-n SEGMENTS] [-s SEGMENT_MIB] [-r RUNS] [-j THREADS] [-q] [-m]
#   bench/run.sh [--wan RTT_MS,MBPS] [--tls] [--many] [-n N] [-r RUNS] [-q]
#   bench/run.sh --scenarios [-r RUNS] [-q]
#
# With no scenario option: the loopback comparison. Generates SEGMENTS
# segments of SEGMENT_MIB MiB of deterministic bytes (default 400 x 2 MiB),
# once in the clear and once AES-128 encrypted with OpenSSL, then runs,
# alternating within each round: hlsfetch on both sets, curl --parallel and
# aria2c on the clear set (download only), and the `cat` floor (joining the
# clear segments from the page cache into one file). Prints wall time
# (median of RUNS), user+sys CPU, peak RSS, MiB/s and each tool's ratio to
# hlsfetch, and the number of TCP connections each tool opened; checks
# every output byte for byte. Then a thread-scaling curve (-thread 1 to
# 32), peak memory with 16 MiB segments, and the micro-benchmarks.
#
#   -q  quick run: 40 x 2 MiB, 1 round (checks that everything works)
#   -m  skip the micro-benchmarks
#
# Scenarios (any combination; --scenarios is all three, W at 40 ms, 4 MB/s):
#   --wan RTT_MS,MBPS  W: 600 segments of 500 KB (MPEG-TS) through
#       bench/wan/wanproxy, a loopback proxy that adds RTT_MS of round trip
#       and caps each connection at MBPS (10^6 bytes a second; 0: no cap):
#       the proxy's own overhead, hlsfetch -thread 8 against aria2c -j 8,
#       curl --parallel-max 8, ffmpeg -c copy and yt-dlp -N 8, the ideal
#       schedule, and hlsfetch's time against -thread 1 to 32.
#   --tls   T: the 400 x 2 MiB set over https and HTTP/2 (a self-signed
#       certificate made here), hlsfetch -thread 8 against curl --parallel.
#   --many  M: 100,000 segments of 4 KiB on loopback, hlsfetch against
#       aria2c and curl; then hlsfetch's time against 10k, 50k and 100k.
#   With -q: W 80 segments, T 40 x 2 MiB, M 10,000 (and 2k, 5k, 10k);
#   one round unless -r says otherwise. -n sets the number of segments.
# Every round runs the tools in turns, in reverse order every other round;
# the tables give medians, and every output is compared with the expected
# bytes (ffmpeg's, which it remuxes, by the hash of its packets).
#
# Each part replaces its own section of bench/results.md and leaves the
# others. What is missing is installed from Debian's packages (root or
# sudo): nginx, curl, aria2, GNU time, and for the scenarios ffmpeg, yt-dlp,
# openssl and util-linux.
#
# Environment: BUILD_DIR (default build/, built in Release), BENCH_DIR
# (default /tmp/hlsfetch-bench; the generated sets are kept there and reused:
# 5 GiB for the loopback sets, 0.6 GiB for W, 0.8 GiB for M).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

segments=400 size_mib=2 runs=5 threads=8 micro=1
quick=0 n_given="" runs_given=0
wan_arg="" do_tls=0 do_many=0
args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --wan) [[ $# -ge 2 ]] || { echo "--wan needs RTT_MS,MBPS" >&2; exit 2; }
      wan_arg=$2; shift 2 ;;
    --wan=*) wan_arg=${1#--wan=}; shift ;;
    --tls) do_tls=1; shift ;;
    --many) do_many=1; shift ;;
    --scenarios) wan_arg=40,4; do_tls=1; do_many=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- ${args[@]+"${args[@]}"}
while getopts "n:s:r:j:qm" opt; do
  case $opt in
    n) segments=$OPTARG n_given=$OPTARG ;;
    s) size_mib=$OPTARG ;;
    r) runs=$OPTARG runs_given=1 ;;
    j) threads=$OPTARG ;;
    q) segments=40 quick=1; [[ $runs_given -eq 1 ]] || runs=1 ;;
    m) micro=0 ;;
    *) sed -n '2,48p' "$0"; exit 2 ;;
  esac
done
scenarios=0
if [[ -n "$wan_arg" || $do_tls -eq 1 || $do_many -eq 1 ]]; then scenarios=1; fi
if [[ -n "$wan_arg" ]]; then
  if ! [[ "$wan_arg" =~ ^([0-9]+(\.[0-9]+)?),([0-9]+(\.[0-9]+)?)$ ]]; then
    echo "--wan wants RTT_MS,MBPS, e.g. 40,4" >&2; exit 2
  fi
  wan_rtt=${BASH_REMATCH[1]} wan_mbps=${BASH_REMATCH[3]}
fi

extra=(nginx-light curl aria2 time)
[[ $scenarios -eq 0 && $micro -eq 1 ]] && extra+=(libbenchmark-dev)
[[ -n "$wan_arg" ]] && extra+=(ffmpeg yt-dlp)
[[ $scenarios -eq 1 ]] && extra+=(openssl util-linux)
"$root/scripts/deps.sh" --tool-only "${extra[@]}"
build=${BUILD_DIR:-$root/build}
# A new build directory gets the tool alone (the tests need more packages);
# an existing one keeps the configuration it has.
configure=(-DCMAKE_BUILD_TYPE=Release)
[[ -f "$build/CMakeCache.txt" ]] || configure+=(-DHLSFETCH_TESTS=OFF)
cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" --target hlsfetch -j2 >/dev/null
tool="$build/hlsfetch"
if [[ -n "$wan_arg" ]]; then
  # The proxy belongs to the benchmark, not to the product: built here.
  if [[ ! -x "$build/wanproxy" || "$here/wan/wanproxy.cc" -nt "$build/wanproxy" ]]; then
    g++ -std=c++23 -O2 -Wall -Wextra -pthread "$here/wan/wanproxy.cc" -o "$build/wanproxy"
  fi
fi

work=${BENCH_DIR:-/tmp/hlsfetch-bench}
mkdir -p "$work"
nginx_pid=""
stop_nginx() {
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
proxy_pids=()
cleanup() {
  stop_proxies
  stop_nginx
  rm -rf "$work/out" "$work/nginx"
}
stop_proxies() {
  local p
  for p in ${proxy_pids[@]+"${proxy_pids[@]}"}; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  proxy_pids=()
}
trap cleanup EXIT

key=8f0e6a1d2c3b4a59687766554433221f

# make_set DIR COUNT MIB: the clear and encrypted segments and playlists,
# and the expected output. Deterministic: AES-CTR over zeros with a fixed
# key; segment i is encrypted with the IV made from its sequence number i.
make_set() {
  local dir=$1 count=$2 mib=$3
  if [[ -f "$dir/.done" ]]; then return; fi
  rm -rf "$dir"
  mkdir -p "$dir/clear" "$dir/aes"
  echo "generating $count x $mib MiB in $dir" >&2
  head -c $((count * mib * 1048576)) /dev/zero |
    openssl enc -aes-128-ctr -K 00112233445566778899aabbccddeeff \
      -iv 00000000000000000000000000000000 > "$dir/expected.bin"
  split -a 6 -d -b $((mib * 1048576)) "$dir/expected.bin" "$dir/clear/part"
  printf "$(sed 's/../\\x&/g' <<<"$key")" > "$dir/aes/key.bin"
  {
    printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n'
    for ((i = 0; i < count; i++)); do printf '#EXTINF:10.0,\nseg%d.ts\n' "$i"; done
    printf '#EXT-X-ENDLIST\n'
  } > "$dir/clear/index.m3u8"
  sed 's|^#EXT-X-MEDIA-SEQUENCE:0$|&\n#EXT-X-KEY:METHOD=AES-128,URI="key.bin"|' \
    "$dir/clear/index.m3u8" > "$dir/aes/index.m3u8"
  for ((i = 0; i < count; i++)); do
    mv "$dir/clear/part$(printf '%06d' "$i")" "$dir/clear/seg$i.ts"
    openssl enc -aes-128-cbc -K "$key" -iv "$(printf '%032x' "$i")" \
      -in "$dir/clear/seg$i.ts" -out "$dir/aes/seg$i.ts"
  done
  for ((i = 0; i < count; i++)); do
    printf 'url = "@BASE@/clear/seg%d.ts"\noutput = "seg%d.ts"\n' "$i" "$i"
  done > "$dir/curl.cfg"
  for ((i = 0; i < count; i++)); do printf '@BASE@/clear/seg%d.ts\n' "$i"; done \
    > "$dir/aria2.txt"
  touch "$dir/.done"
}

# start_nginx ROOT [tls]: nginx on a free loopback port serving ROOT, with
# an access log that names each request's connection; with "tls", https and
# HTTP/2 with the benchmark's certificate ($tls_dir). Sets $base and $port.
# A port is picked at random among those that refuse connections; if nginx
# still cannot bind it, another one is tried.
start_nginx() {
  local rootdir=$1 mode=${2:-} listen scheme=http tls_conf=""
  stop_nginx
  mkdir -p "$work/nginx"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    listen="127.0.0.1:$port"
    if [[ "$mode" == tls ]]; then
      listen+=" ssl http2" scheme=https
      tls_conf="ssl_certificate $tls_dir/cert.pem; ssl_certificate_key $tls_dir/key.pem;"
    fi
    cat > "$work/nginx/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  log_format conn '\$connection \$connection_requests \$status \$request_uri';
  access_log $work/nginx/access.log conn;
  sendfile on; tcp_nopush on; keepalive_requests 1000000; keepalive_timeout 120s;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi; default_type application/octet-stream;
  server { listen $listen; root $rootdir; $tls_conf }
}
EOF
    /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
    nginx_pid=$!
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        base="$scheme://127.0.0.1:$port"
        return
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_nginx
  done
  echo "cannot start nginx:" >&2
  cat "$work/nginx/stderr" >&2
  exit 1
}

# measure NAME CMD...: runs CMD in a fresh output directory under
# /usr/bin/time and appends "name wall cpu rss_kib connections" to
# $work/samples. The page cache keeps the served sets; dirty pages of the
# previous run are flushed first so that no run pays for another's writes.
measure() {
  local name=$1; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  sync
  : > "$work/nginx/access.log"
  if ! (cd "$work/out" && /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt"); then
    echo "$name failed:" >&2; tail -5 "$work/stderr.txt" >&2; exit 1
  fi
  # nginx logs a request once it has sent the response, which may be a
  # moment after the client has it all.
  sleep 0.2
  local conns
  conns=$(awk '{ c[$1] = 1 } END { print length(c) }' "$work/nginx/access.log")
  awk -v name="$name" -v conns="$conns" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = (n == 3) ? t[1]*3600 + t[2]*60 + t[3] : t[1]*60 + t[2] }
    /User time/ { cpu += $NF } /System time/ { cpu += $NF }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%s %.3f %.3f %d %d\n", name, wall, cpu, rss, conns }' "$work/time.txt" >> "$work/samples"
}

check() {
  if ! cmp -s "$1" "$2"; then echo "MISMATCH: $1 differs from $2" >&2; exit 1; fi
}

run_hlsfetch() {  # NAME SET THREADS
  measure "$1" "$tool" -i "$base/$2/index.m3u8" -o "$work/out/out.ts" -t "$work/out" -thread "$3"
  check "$work/out/out.ts" "$set/expected.bin"
}

# summarize: one line per name of $work/samples, in first-seen order:
# "name wall cpu rss_kib conns" with medians over the runs.
summarize() {
  awk '
    function median(arr, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = arr[i]; for (j = i - 1; j >= 1 && arr[j] > t; j--) arr[j+1] = arr[j]; arr[j+1] = t }
      return (n % 2) ? arr[(n+1)/2] : (arr[n/2] + arr[n/2+1]) / 2
    }
    { k = $1; if (!(k in c)) order[++names] = k; c[k]++
      w[k, c[k]] = $2; u[k, c[k]] = $3; r[k, c[k]] = $4; n[k, c[k]] = $5 }
    END {
      for (x = 1; x <= names; x++) {
        k = order[x]; delete a; delete b; delete m; delete q
        for (i = 1; i <= c[k]; i++) { a[i] = w[k, i]; b[i] = u[k, i]; m[i] = r[k, i]; q[i] = n[k, i] }
        printf "%s %.3f %.3f %d %d\n", k, median(a, c[k]), median(b, c[k]), median(m, c[k]), median(q, c[k])
      }
    }' "$work/samples"
}

# table TITLE MIB_TOTAL REFNAME: the medians of $work/samples with ratios to
# REFNAME; the summary is also kept in $work/summary-all for the targets.
table() {
  local title=$1 total=$2 ref=$3
  summarize | tee -a "$work/summary-all" > "$work/summary"
  {
    printf '\n### %s\n\n' "$title"
    printf '| tool | wall s | user+sys s | peak RSS MiB | MiB/s | TCP conns | wall / %s | CPU / %s |\n' "$ref" "$ref"
    printf '|---|---:|---:|---:|---:|---:|---:|---:|\n'
    awk -v total="$total" -v ref="$ref" '
      { k[NR] = $1; W[$1] = $2; U[$1] = $3; R[$1] = $4; C[$1] = $5 }
      END {
        for (i = 1; i <= NR; i++) {
          x = k[i]
          printf "| %s | %.2f | %.2f | %.1f | %.0f | %d | %.2f | %.2f |\n", x, W[x], U[x], R[x] / 1024,
            total / W[x], C[x], W[x] / W[ref], (U[ref] > 0 ? U[x] / U[ref] : 0)
        }
      }' "$work/summary"
  } | tee -a "$work/table.md"
}

# write_section NAME FILE: puts FILE into bench/results.md between the
# markers of section NAME, in place of what was there (or at the end).
write_section() {
  local name=$1 file=$2 out=$here/results.md
  [[ -f "$out" ]] || printf '# Benchmark results\n' > "$out"
  awk -v b="<!-- begin $name -->" -v e="<!-- end $name -->" -v file="$file" '
    function emit(   l) { print b; while ((getline l < file) > 0) print l; close(file); print e }
    $0 == b { skip = 1; emit(); done = 1; next }
    $0 == e { skip = 0; next }
    !skip { print }
    END { if (!done) { print ""; emit() } }' "$out" > "$out.new"
  mv "$out.new" "$out"
  echo "wrote section $name of $out" >&2
}

# machine: the processor, cores, kind of machine, memory, system and kernel.
machine() {
  local os
  os=$(. /etc/os-release 2>/dev/null && echo "$PRETTY_NAME")
  printf '%s, %s cores (%s), %s MiB RAM, %s, %s' \
    "$(lscpu | sed -n 's/^Model name: *//p' | head -1)" "$(nproc)" \
    "$(lscpu | sed -n 's/^Hypervisor vendor: *//p' | sed 's/.\+/& virtual machine/;s/^$/bare metal/')" \
    "$(free -m | awk '/^Mem:/ { print $2 }')" "${os:-unknown system}" "$(uname -sr)"
}

# machine_lines COMMAND: the date, machine and command lines of a section.
machine_lines() {
  printf 'Date: %s  \nMachine: %s  \nCommand: `%s`  \n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(machine)" "$1"
  printf 'Load average at the end: %s. The machine is shared with other developers who\n' \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'compile at the same time: wall times move with their load, CPU times much less.\n'
}

# make_split_set DIR COUNT BYTES KIND: COUNT segments of BYTES bytes cut
# from one stream, DIR/expected.bin, with the playlist (clear/index.m3u8),
# the inputs of curl (curl.cfg) and aria2c (aria2.txt), and the order of
# their outputs (order.txt). KIND "bin": AES-CTR key stream (deterministic,
# incompressible). KIND "ts": MPEG-TS that ffmpeg can demux (8 channels of
# noise in SMPTE 302M, which nothing compresses; BYTES a multiple of 188),
# with DIR/expected.hash, ffmpeg's hash of its packets.
make_split_set() {
  local dir=$1 count=$2 bytes=$3 kind=$4 total=$(($2 * $3))
  if [[ -f "$dir/.done" ]]; then return; fi
  rm -rf "$dir"
  mkdir -p "$dir/clear"
  echo "generating $count x $bytes bytes ($kind) in $dir" >&2
  if [[ "$kind" == ts ]]; then
    # About 1.38 MB of stream a second; ffmpeg stops at the broken pipe.
    ffmpeg -nostdin -v error -f lavfi -i "anoisesrc=r=48000:a=0.5:seed=1:d=$((total / 1300000 + 2))" \
      -af 'pan=8c|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' -c:a s302m -strict -2 \
      -f mpegts - 2>/dev/null | head -c "$total" > "$dir/expected.bin" || true
  else
    head -c "$total" /dev/zero |
      openssl enc -aes-128-ctr -K 00112233445566778899aabbccddeeff \
        -iv 00000000000000000000000000000000 > "$dir/expected.bin"
  fi
  if [[ $(stat -c %s "$dir/expected.bin") -ne $total ]]; then
    echo "could not generate $total bytes in $dir" >&2; exit 1
  fi
  split -a 6 -d -b "$bytes" --additional-suffix=.ts "$dir/expected.bin" "$dir/clear/seg"
  playlist "$count" > "$dir/clear/index.m3u8"
  awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "seg%06d.ts\n", i }' > "$dir/order.txt"
  awk '{ printf "url = \"@BASE@/clear/%s\"\noutput = \"%s\"\n", $1, $1 }' "$dir/order.txt" > "$dir/curl.cfg"
  awk '{ printf "@BASE@/clear/%s\n", $1 }' "$dir/order.txt" > "$dir/aria2.txt"
  if [[ "$kind" == ts ]]; then
    ffmpeg -nostdin -v error -i "$dir/expected.bin" -map 0 -c copy -f streamhash - > "$dir/expected.hash"
  fi
  touch "$dir/.done"
}

# playlist COUNT: a media playlist of the first COUNT segments seg%06d.ts.
playlist() {
  awk -v n="$1" 'BEGIN {
    printf "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
    for (i = 0; i < n; i++) printf "#EXTINF:3.0,\nseg%06d.ts\n", i
    printf "#EXT-X-ENDLIST\n" }'
}

# check_concat ORDER EXPECTED: the files of $work/out named in ORDER, end
# to end, are EXPECTED.
check_concat() {
  if ! (cd "$work/out" && xargs cat < "$1") | cmp -s - "$2"; then
    echo "MISMATCH: the downloaded segments differ from $2" >&2; exit 1
  fi
}

# check_hash FILE EXPECTED_HASH: FILE holds the same packets as the
# expected stream (ffmpeg remuxes, so its file cannot be identical).
check_hash() {
  if ! ffmpeg -nostdin -v error -i "$1" -map 0 -c copy -f streamhash - | cmp -s - "$2"; then
    echo "MISMATCH: the packets of $1 differ from the expected stream's" >&2; exit 1
  fi
}

# rounds NAMES...: $runs rounds of `one NAME` for each name, in turns,
# the order reversed every other round so that a drift of the machine's
# load does not favour the tools that come first.
rounds() {
  local r i names=("$@")
  for ((r = 1; r <= runs; r++)); do
    if ((r % 2 == 1)); then
      for ((i = 0; i < ${#names[@]}; i++)); do echo "round $r/$runs: ${names[i]}" >&2; one "${names[i]}"; done
    else
      for ((i = ${#names[@]} - 1; i >= 0; i--)); do echo "round $r/$runs: ${names[i]}" >&2; one "${names[i]}"; done
    fi
  done
}

# start_proxy RTT_MS MBPS UPSTREAM_PORT: a wanproxy in front of nginx;
# sets $proxy_port and $proxy_pid.
start_proxy() {
  local pf="$work/proxy-port.$RANDOM"
  rm -f "$pf"
  "$build/wanproxy" --upstream "$3" --rtt-ms "$1" --rate-mbps "$2" --port-file "$pf" &
  proxy_pid=$!
  proxy_pids+=("$proxy_pid")
  for _ in $(seq 100); do
    if [[ -s "$pf" ]]; then proxy_port=$(cat "$pf"); rm -f "$pf"; return; fi
    sleep 0.05
  done
  echo "wanproxy did not start" >&2; exit 1
}

proc_cpu() {  # PID: user+sys seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$1/stat"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# ttfbs URL N: the time to first byte of N requests for URL on one
# connection, one a line (the first pays for the connection).
ttfbs() {
  local a=() i
  for ((i = 0; i < $2; i++)); do a+=(-o /dev/null "$1"); done
  curl -s -w '%{time_starttransfer}\n' "${a[@]}"
}

# The proxy's own cost: at RTT 0 and no cap, the throughput of one large
# download and the time to first byte of small requests, through it and
# straight to nginx; then what it does at the chosen RTT and cap, against
# the model (one RTT a request, one more for the first on a connection,
# the segment's bytes at the capped rate).
wan_overhead() {
  local rtt=$1 mbps=$2 seg=$3 direct=$base i d p cpu0 cpu1 big=$wset/expected.bin
  local mib=$(( $(stat -c %s "$big") / 1048576 ))
  start_proxy 0 0 "$port"
  local zero="http://127.0.0.1:$proxy_port"
  printf 'tiny\n' > "$wset/tiny.txt"
  : > "$work/tp-direct"; : > "$work/tp-proxy"
  cpu0=$(proc_cpu "$proxy_pid")
  for ((i = 0; i < 5; i++)); do
    curl -s -o /dev/null -w '%{speed_download}\n' "$direct/expected.bin" >> "$work/tp-direct"
    curl -s -o /dev/null -w '%{speed_download}\n' "$zero/expected.bin" >> "$work/tp-proxy"
  done
  cpu1=$(proc_cpu "$proxy_pid")
  d=$(median < "$work/tp-direct") p=$(median < "$work/tp-proxy")
  local lat_d lat_p
  lat_d=$(ttfbs "$direct/tiny.txt" 201 | tail -n +2 | median)
  lat_p=$(ttfbs "$zero/tiny.txt" 201 | tail -n +2 | median)
  # At the chosen link: the first request on a connection, then later ones.
  local first later dl
  ttfbs "$wan_base/tiny.txt" 21 > "$work/ttfb-wan"
  first=$(head -1 "$work/ttfb-wan") later=$(tail -n +2 "$work/ttfb-wan" | median)
  dl=$(for i in 1 2 3; do curl -s -w '%{time_total}\n' -o /dev/null "$wan_base/tiny.txt" -o /dev/null "$wan_base/clear/seg000000.ts" | tail -1; done | median)
  {
    printf '\n### The WAN stand-in and its own cost\n\n'
    printf '`bench/wan/wanproxy` (built by this script) sits between the tools and nginx on\n'
    printf 'loopback. Each direction of each connection goes through a bottleneck of the\n'
    printf 'chosen rate, then waits RTT/2; the first bytes a client sends wait one more\n'
    printf 'RTT, the cost of the TCP handshake. Measured with curl, medians:\n\n'
    printf '| | straight to nginx | through the proxy | model |\n|---|---:|---:|---:|\n'
    awk -v d="$d" -v p="$p" -v mib="$mib" -v c="$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }')" \
      -v ld="$lat_d" -v lp="$lat_p" -v first="$first" -v later="$later" -v dl="$dl" \
      -v rtt="$rtt" -v mbps="$mbps" -v seg="$seg" 'BEGIN {
        printf "| RTT 0, no cap: one %d MiB download, MB/s | %.0f | %.0f (%.0f %%) | - |\n", mib, d / 1e6, p / 1e6, 100 * p / d
        printf "| RTT 0, no cap: proxy CPU per GB moved | - | %.2f s | - |\n", c / (5 * mib * 1048576 / 1e9)
        printf "| RTT 0, no cap: time to first byte, reused connection | %.0f us | %.0f us (+%.0f us) | - |\n", ld * 1e6, lp * 1e6, (lp - ld) * 1e6
        printf "| RTT %s ms, %s MB/s: first byte, new connection | - | %.1f ms | %.1f ms |\n", rtt, mbps, first * 1e3, 2 * rtt
        printf "| RTT %s ms, %s MB/s: first byte, reused connection | - | %.1f ms | %.1f ms |\n", rtt, mbps, later * 1e3, rtt
        printf "| RTT %s ms, %s MB/s: one %d-byte segment, reused connection | - | %.1f ms | %.1f ms |\n", rtt, mbps, seg, dl * 1e3, rtt + (mbps > 0 ? seg / (mbps * 1e3) : 0)
      }'
  } > "$work/wan-overhead.md"
  kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true
}

# one NAME: one measured and checked run of the tool NAME in the current
# scenario ($sc: wan, tls or many).
one() {
  local name=$1 url=$scbase/clear/index.m3u8
  case "$sc:$name" in
    *:hlsfetch)
      measure hlsfetch "$tool" -i "$url" -o "$work/out/out.ts" -t "$work/out" -thread "$threads"
      check "$work/out/out.ts" "$scset/expected.bin" ;;
    *:hlsfetch-32)
      measure hlsfetch-32 "$tool" -i "$url" -o "$work/out/out.ts" -t "$work/out" -thread 32
      check "$work/out/out.ts" "$scset/expected.bin" ;;
    *:aria2c)
      measure aria2c aria2c -q -j "$threads" -x 1 --allow-overwrite=true --auto-file-renaming=false \
        --file-allocation=none -i "$work/aria2.txt" -d "$work/out"
      check_concat "$scset/order.txt" "$scset/expected.bin" ;;
    *:curl)
      measure curl curl -s --no-progress-meter --fail --parallel --parallel-max "$threads" -K "$work/curl.cfg"
      check_concat "$scset/order.txt" "$scset/expected.bin" ;;
    wan:ffmpeg)
      measure ffmpeg ffmpeg -nostdin -v error -i "$url" -map 0 -c copy -f mpegts "$work/out/out.ts"
      check_hash "$work/out/out.ts" "$scset/expected.hash" ;;
    wan:yt-dlp)
      # The generic extractor, the native HLS downloader, no remux after it.
      measure yt-dlp yt-dlp -q --no-warnings --no-progress --no-cache-dir -N "$threads" \
        --downloader m3u8:native --fixup never -o "$work/out/out.ts" "$url"
      check "$work/out/out.ts" "$scset/expected.bin" ;;
    *) echo "unknown tool $name" >&2; exit 1 ;;
  esac
}

prepare_inputs() {  # the curl and aria2c inputs for $scset at $scbase
  sed "s|@BASE@|$scbase|" "$scset/curl.cfg" > "$work/curl.cfg"
  sed "s|@BASE@|$scbase|" "$scset/aria2.txt" > "$work/aria2.txt"
}

# W: segments of about 500 KB over a slow link.
run_wan() {
  local rtt=$wan_rtt mbps=$wan_mbps count=600 packets=2660 bytes t
  [[ $quick -eq 1 ]] && count=80
  [[ -n "$n_given" ]] && count=$n_given
  bytes=$((packets * 188))
  wset="$work/wan-$count-$bytes"
  make_split_set "$wset" "$count" "$bytes" ts
  start_nginx "$wset"
  start_proxy "$rtt" "$mbps" "$port"
  wan_base="http://127.0.0.1:$proxy_port"
  wan_overhead "$rtt" "$mbps" "$bytes"
  sc=wan scset=$wset scbase=$wan_base
  prepare_inputs
  cat "$wset"/clear/* > /dev/null
  # What an ideal downloader with 8 connections would take: every request
  # one round trip, every connection busy at the capped rate.
  ideal() {
    awk -v n="$count" -v t="$1" -v rtt="$rtt" -v mbps="$mbps" -v b="$bytes" \
      'BEGIN { w = int((n + t - 1) / t); printf "%.3f", w * (rtt / 1000 + (mbps > 0 ? b / (mbps * 1e6) : 0)) }'
  }
  local tools=(hlsfetch)
  for t in aria2c curl ffmpeg yt-dlp; do
    if command -v "$t" >/dev/null 2>&1; then tools+=("$t"); fi
  done
  : > "$work/samples"
  rounds "${tools[@]}"
  summarize > "$work/summary-wan"
  local ideal8
  ideal8=$(ideal "$threads")
  {
    printf '## W: %d segments of %d bytes, RTT %s ms, %s MB/s per connection\n\n' "$count" "$bytes" "$rtt" "$mbps"
    machine_lines "bench/run.sh --wan $rtt,$mbps -r $runs${n_given:+ -n $n_given}"
    cat "$work/wan-overhead.md"
    printf '\n### The tools, %d workers or connections where the tool has a setting (median of %d)\n\n' "$threads" "$runs"
    printf 'The ideal schedule: ceil(%d / %d) x (RTT + %d bytes at %s MB/s) = %.2f s.\n' "$count" "$threads" "$bytes" "$mbps" "$ideal8"
    printf 'ffmpeg has no concurrency setting (it fetches the next segment on a second\n'
    printf 'connection while it reads one). Every output was checked: ffmpeg'"'"'s by the hash\n'
    printf 'of its packets (it remuxes), the others byte for byte (curl'"'"'s and aria2c'"'"'s\n'
    printf 'segment files joined in order).\n\n'
    printf '| tool | wall s | x ideal | x hlsfetch | user+sys s | peak RSS MiB | TCP conns |\n'
    printf '|---|---:|---:|---:|---:|---:|---:|\n'
    awk -v ideal="$ideal8" '{ k[NR] = $1; W[$1] = $2; U[$1] = $3; R[$1] = $4; C[$1] = $5 }
      END { for (i = 1; i <= NR; i++) { x = k[i]
        printf "| %s | %.2f | %.2f | %.2f | %.2f | %.1f | %d |\n", x, W[x], W[x] / ideal, W[x] / W["hlsfetch"], U[x], R[x] / 1024, C[x] } }' \
      "$work/summary-wan"
  } > "$work/wan.md"

  # hlsfetch's time against the number of workers.
  : > "$work/samples"
  local ts=(1 2 4 8 16 32) curve_runs=$((runs < 3 ? runs : 3))
  one_threads() { local keep=$threads; threads=$1; one hlsfetch; threads=$keep; }
  local r i
  for ((r = 1; r <= curve_runs; r++)); do
    for ((i = 0; i < ${#ts[@]}; i++)); do
      t=${ts[i]}; ((r % 2 == 0)) && t=${ts[${#ts[@]} - 1 - i]}
      echo "W scaling round $r/$curve_runs: -thread $t" >&2
      one_threads "$t"
      sed -i "\$s/^hlsfetch /threads-$t /" "$work/samples"
    done
  done
  summarize | sort -t- -k2 -n > "$work/summary-wan-threads"
  {
    printf '\n### hlsfetch against -thread N (median of %d)\n\n' "$curve_runs"
    printf '| -thread | wall s | ideal s | x ideal | user+sys s | peak RSS MiB | TCP conns |\n'
    printf '|---:|---:|---:|---:|---:|---:|---:|\n'
    while read -r name w u rss c; do
      t=${name#threads-}
      awk -v t="$t" -v w="$w" -v u="$u" -v r="$rss" -v c="$c" -v ideal="$(ideal "$t")" \
        'BEGIN { printf "| %d | %.2f | %.2f | %.2f | %.2f | %.1f | %d |\n", t, w, ideal, w / ideal, u, r / 1024, c }'
    done < "$work/summary-wan-threads"
    printf '\n### Targets\n\n| target | measured | met |\n|---|---:|---|\n'
    awk -v ideal="$ideal8" '{ W[$1] = $2; k[NR] = $1 }
      END {
        q = W["hlsfetch"] / ideal
        printf "| W: hlsfetch within 1.10 x the ideal schedule | %.2f x | %s |\n", q, q <= 1.10 ? "yes" : "NO"
        for (i = 1; i <= NR; i++) if (k[i] != "hlsfetch") {
          q = W["hlsfetch"] / W[k[i]]
          printf "| W: hlsfetch ahead of %s | %.2f x its time | %s |\n", k[i], q, q < 1 ? "yes" : "NO"
        }
      }' "$work/summary-wan"
  } >> "$work/wan.md"
  stop_proxies
  stop_nginx
  write_section wan "$work/wan.md"
}

# T: the loopback set over https and HTTP/2.
run_tls() {
  local count=400 mib=2
  [[ $quick -eq 1 ]] && count=40
  [[ -n "$n_given" ]] && count=$n_given
  set="$work/set-$count-$mib"
  make_set "$set" "$count" "$mib"
  # A self-signed certificate for 127.0.0.1, made once.
  tls_dir="$work/tls"
  if [[ ! -f "$tls_dir/cert.pem" ]]; then
    mkdir -p "$tls_dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
      -keyout "$tls_dir/key.pem" -out "$tls_dir/cert.pem" 2>/dev/null
  fi
  start_nginx "$set" tls
  sc=tls scset=$set scbase=$base
  awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "seg%d.ts\n", i }' > "$work/order-tls.txt"
  sed "s|@BASE@|$base|" "$set/curl.cfg" > "$work/curl.cfg"
  cat "$set"/clear/* > /dev/null
  : > "$work/samples"
  local r
  for ((r = 1; r <= runs; r++)); do
    local order=(hlsfetch hlsfetch-32 curl)
    ((r % 2 == 0)) && order=(curl hlsfetch-32 hlsfetch)
    for name in "${order[@]}"; do
      echo "T round $r/$runs: $name" >&2
      if [[ $name == hlsfetch* ]]; then
        local n=$threads
        [[ $name == hlsfetch-32 ]] && n=32
        measure "$name" "$tool" -cacert "$tls_dir/cert.pem" -i "$base/clear/index.m3u8" \
          -o "$work/out/out.ts" -t "$work/out" -thread "$n"
        check "$work/out/out.ts" "$set/expected.bin"
      else
        measure curl curl -s --no-progress-meter --fail --cacert "$tls_dir/cert.pem" \
          --parallel --parallel-max "$threads" -K "$work/curl.cfg"
        check_concat "$work/order-tls.txt" "$set/expected.bin"
      fi
    done
  done
  summarize > "$work/summary-tls"
  stop_nginx
  local mibs=$((count * mib))
  {
    printf '## T: %d MiB in %d segments of %d MiB over https and HTTP/2\n\n' "$mibs" "$count" "$mib"
    machine_lines "bench/run.sh --tls -r $runs${n_given:+ -n $n_given}"
    printf '\nnginx on 127.0.0.1 with a self-signed P-256 certificate (TLS 1.3), %d workers\n' "$threads"
    printf 'or streams; curl is told to trust it with --cacert, hlsfetch with -cacert.\n'
    printf 'CPU is user+sys of the tool alone. Both outputs checked byte for byte.\n\n'
    printf '| tool | wall s | user+sys s | CPU s per GiB | MiB/s | peak RSS MiB | TCP conns | wall / curl | CPU / curl |\n'
    printf '|---|---:|---:|---:|---:|---:|---:|---:|---:|\n'
    awk -v mib="$mibs" '{ k[NR] = $1; W[$1] = $2; U[$1] = $3; R[$1] = $4; C[$1] = $5 }
      END { for (i = 1; i <= NR; i++) { x = k[i]
        printf "| %s | %.2f | %.2f | %.2f | %.0f | %.1f | %d | %.2f | %.2f |\n", x, W[x], U[x], U[x] * 1024 / mib,
          mib / W[x], R[x] / 1024, C[x], W[x] / W["curl"], U[x] / U["curl"] } }' "$work/summary-tls"
    printf '\n### Targets\n\n| target | measured | met |\n|---|---:|---|\n'
    awk '{ W[$1] = $2; U[$1] = $3; R[$1] = $4 }
      END {
        q = W["hlsfetch"] / W["curl"]; printf "| T: hlsfetch wall <= 0.95 x curl | %.2f x | %s |\n", q, q <= 0.95 ? "yes" : "NO"
        q = U["hlsfetch"] / U["curl"]; printf "| T: hlsfetch CPU <= 0.95 x curl | %.2f x | %s |\n", q, q <= 0.95 ? "yes" : "NO"
        q = R["hlsfetch"] / 1024; printf "| T: hlsfetch peak RSS <= 64 MiB | %.1f MiB | %s |\n", q, q <= 64 ? "yes" : "NO"
        q = R["hlsfetch-32"] / 1024; printf "| T: hlsfetch -thread 32 peak RSS <= 64 MiB | %.1f MiB | %s |\n", q, q <= 64 ? "yes" : "NO"
      }' "$work/summary-tls"
  } > "$work/tls.md"
  write_section tls "$work/tls.md"
}

# M: many tiny segments on loopback.
run_many() {
  local count=100000 bytes=4096 counts=(10000 50000 100000) n
  if [[ $quick -eq 1 ]]; then count=10000 counts=(2000 5000 10000); fi
  if [[ -n "$n_given" ]]; then count=$n_given counts=($((n_given / 10)) $((n_given / 2)) "$n_given"); fi
  local mset="$work/many-$count-$bytes"
  make_split_set "$mset" "$count" "$bytes" bin
  start_nginx "$mset"
  sc=many scset=$mset scbase=$base
  prepare_inputs
  cat "$mset/expected.bin" > /dev/null
  find "$mset/clear" -type f -exec cat {} + > /dev/null
  : > "$work/samples"
  # aria2c takes about 15 ms a segment here (25 minutes for 100,000): on
  # large lists it runs once, after the rounds of the others, on the first
  # 10,000 segments, and its figures per segment are compared.
  local aria_runs=$runs aria_n=$count
  if ((count > 20000)); then
    rounds hlsfetch hlsfetch-32 curl
    aria_runs=1 aria_n=10000
    echo "aria2c, once, on the first $aria_n segments" >&2
    head -n "$aria_n" "$work/aria2.txt" > "$work/aria2-part.txt"
    head -n "$aria_n" "$mset/order.txt" > "$work/order-part.txt"
    head -c $((aria_n * bytes)) "$mset/expected.bin" > "$work/expected-part.bin"
    measure aria2c aria2c -q -j "$threads" -x 1 --allow-overwrite=true --auto-file-renaming=false \
      --file-allocation=none -i "$work/aria2-part.txt" -d "$work/out"
    check_concat "$work/order-part.txt" "$work/expected-part.bin"
    rm -f "$work/aria2-part.txt" "$work/order-part.txt" "$work/expected-part.bin"
  else
    rounds hlsfetch hlsfetch-32 aria2c curl
  fi
  summarize > "$work/summary-many"

  # hlsfetch against the number of segments: playlists of the first N.
  : > "$work/samples"
  local r i curve_runs=$((runs < 3 ? runs : 3))
  for n in "${counts[@]}"; do
    playlist "$n" > "$mset/clear/index-$n.m3u8"
    head -c $((n * bytes)) "$mset/expected.bin" > "$work/expected-$n.bin"
  done
  for ((r = 1; r <= curve_runs; r++)); do
    for ((i = 0; i < ${#counts[@]}; i++)); do
      n=${counts[i]}; ((r % 2 == 0)) && n=${counts[${#counts[@]} - 1 - i]}
      echo "M scaling round $r/$curve_runs: $n segments" >&2
      measure "segments-$n" "$tool" -i "$base/clear/index-$n.m3u8" -o "$work/out/out.ts" \
        -t "$work/out" -thread "$threads"
      check "$work/out/out.ts" "$work/expected-$n.bin"
    done
  done
  summarize | sort -t- -k2 -n > "$work/summary-many-n"
  rm -f "$work"/expected-*.bin
  stop_nginx
  {
    printf '## M: %d segments of %d bytes on loopback\n\n' "$count" "$bytes"
    machine_lines "bench/run.sh --many -r $runs${n_given:+ -n $n_given}"
    printf '\n%d workers or connections; medians of %d (aria2c: %d); CPU is user+sys of the tool alone.\n' \
      "$threads" "$runs" "$aria_runs"
    if ((aria_n != count)); then
      printf 'aria2c ran on the first %d segments only (a whole run takes about 25 minutes);\n' "$aria_n"
      printf 'its ratio compares wall time per segment.\n'
    fi
    printf 'hlsfetch writes one output in order (hlsfetch-32: with 32 workers); aria2c and\n'
    printf 'curl only download (one file per segment). Every output checked byte for byte.\n\n'
    printf '| tool | wall s | user+sys s | CPU us per segment | wall us per segment | peak RSS MiB | TCP conns | wall / hlsfetch |\n'
    printf '|---|---:|---:|---:|---:|---:|---:|---:|\n'
    awk -v n="$count" -v an="$aria_n" '{ k[NR] = $1; W[$1] = $2; U[$1] = $3; R[$1] = $4; C[$1] = $5 }
      END { for (i = 1; i <= NR; i++) { x = k[i]; m = x == "aria2c" ? an : n
        printf "| %s | %.2f | %.2f | %.1f | %.1f | %.1f | %d | %.2f |\n", x (m != n ? " (" m " segments)" : ""),
          W[x], U[x], U[x] * 1e6 / m, W[x] * 1e6 / m, R[x] / 1024, C[x], (W[x] / m) / (W["hlsfetch"] / n) } }' "$work/summary-many"
    printf '\n### hlsfetch against the number of segments (median of %d)\n\n' "$curve_runs"
    printf '| segments | wall s | user+sys s | wall us per segment | CPU us per segment | peak RSS MiB |\n'
    printf '|---:|---:|---:|---:|---:|---:|\n'
    awk '{ n = $1; sub(/^segments-/, "", n)
      printf "| %d | %.2f | %.2f | %.1f | %.1f | %.1f |\n", n, $2, $3, $2 * 1e6 / n, $3 * 1e6 / n, $4 / 1024 }' \
      "$work/summary-many-n"
    printf '\n### Targets\n\n| target | measured | met |\n|---|---:|---|\n'
    awk -v n="$count" '{ U[$1] = $3; R[$1] = $4 / 1024 }
      END {
        q = U["hlsfetch"] * 1e6 / n
        printf "| M: hlsfetch <= 40 us of CPU per segment, whole run | %.1f us | %s |\n", q, q <= 40 ? "yes" : "NO"
        q = U["hlsfetch"] / U["curl"]
        printf "| M: hlsfetch CPU <= 1.0 x curl | %.2f x | %s |\n", q, q <= 1 ? "yes" : "NO"
        printf "| M: hlsfetch peak RSS <= 64 MiB | %.1f MiB | %s |\n", R["hlsfetch"], R["hlsfetch"] <= 64 ? "yes" : "NO"
        printf "| M: hlsfetch -thread 32 peak RSS <= 64 MiB | %.1f MiB | %s |\n", R["hlsfetch-32"], R["hlsfetch-32"] <= 64 ? "yes" : "NO"
      }' "$work/summary-many"
  } > "$work/many.md"
  write_section many "$work/many.md"
}

# The loopback comparison (the default part).
run_loopback() {
  : > "$work/table.md"
  : > "$work/summary-all"

  # 1. The main comparison.
  set="$work/set-$segments-$size_mib"
  make_set "$set" "$segments" "$size_mib"
  start_nginx "$set"
  sed "s|@BASE@|$base|" "$set/curl.cfg" > "$work/curl.cfg"
  sed "s|@BASE@|$base|" "$set/aria2.txt" > "$work/aria2.txt"
  total=$((segments * size_mib))
  : > "$work/samples"
  # Everything is read once first so that every tool is served from the page
  # cache.
  cat "$set"/clear/* "$set"/aes/* > /dev/null
  for ((r = 1; r <= runs; r++)); do
    echo "round $r/$runs" >&2
    run_hlsfetch hlsfetch-clear clear "$threads"
    run_hlsfetch hlsfetch-aes aes "$threads"
    if command -v curl >/dev/null; then
      measure curl-parallel curl -s --no-progress-meter --fail --parallel --parallel-max "$threads" -K "$work/curl.cfg"
    fi
    if command -v aria2c >/dev/null; then
      measure aria2c aria2c -q -j "$threads" -x 1 --allow-overwrite=true --auto-file-renaming=false \
        --file-allocation=none -i "$work/aria2.txt" -d "$work/out"
    fi
    measure cat-floor sh -c "cat $set/clear/seg*.ts > $work/out/cat.ts"
  done
  table "$total MiB in $segments segments of $size_mib MiB, $threads workers (median of $runs)" \
    "$total" hlsfetch-clear

  # 2. Scaling with the number of workers (clear set).
  : > "$work/samples"
  for ((r = 1; r <= runs; r++)); do
    for t in 1 2 4 8 16 32; do
      echo "scaling round $r/$runs: -thread $t" >&2
      run_hlsfetch "threads-$t" clear "$t"
    done
    run_hlsfetch "aes-threads-32" aes 32
  done
  table "hlsfetch -thread N, clear set; AES with 32 workers (median of $runs)" "$total" threads-8

  # 3. Peak memory with large segments: the same bytes in 16 MiB segments.
  big_count=$(( total / 16 > 0 ? total / 16 : 1 ))
  bigset="$work/set-$big_count-16"
  make_set "$bigset" "$big_count" 16
  set=$bigset
  start_nginx "$bigset"
  cat "$bigset"/clear/* "$bigset"/aes/* > /dev/null
  : > "$work/samples"
  for w in 8 32; do
    run_hlsfetch "16MiB-clear-$w" clear "$w"
    run_hlsfetch "16MiB-aes-$w" aes "$w"
  done
  table "$((big_count * 16)) MiB in $big_count segments of 16 MiB" "$((big_count * 16))" 16MiB-clear-8
  stop_nginx

  # 4. Micro-benchmarks: 12 short repetitions of each, interleaved at random
  # so that a burst of load elsewhere does not hit one benchmark only; the
  # best repetition counts (noise only ever adds time). micro.csv then holds
  # "name,real_time,cpu_time,unit,bytes_per_second,items_per_second".
  micro_md="$work/micro.md"
  : > "$micro_md"
  : > "$work/micro.csv"
  if [[ $micro -eq 1 ]] && cmake --build "$build" --target hlsfetch_bench -j2 >/dev/null 2>&1; then
    echo "micro-benchmarks" >&2
    "$build/hlsfetch_bench" --benchmark_repetitions=12 --benchmark_min_time=0.1 \
      --benchmark_enable_random_interleaving=true --benchmark_format=csv 2>/dev/null |
      awk -F, '$1 ~ /^"BM_/ && $1 !~ /_(mean|median|stddev|cv)"$/ {
          gsub(/"/, "", $1); sub(/\/min_time:[0-9.]+/, "", $1)
          if (!($1 in t)) order[++n] = $1
          if (!($1 in t) || $4 < t[$1]) { t[$1] = $4; b[$1] = $6; i[$1] = $7 }
          if (!($1 in w) || $3 < w[$1]) w[$1] = $3
          u[$1] = $5
        }
        END { for (j = 1; j <= n; j++) { k = order[j]; print k "," w[k] "," t[k] "," u[k] "," b[k] "," i[k] } }' |
      sort > "$work/micro.csv" || true
    {
      printf '\n### Micro-benchmarks (best of 12 repetitions each)\n\n'
      printf '| benchmark | CPU time | wall time | throughput (CPU) |\n|---|---:|---:|---:|\n'
      awk -F, '{ tp = ($5 != "") ? sprintf("%.0f MiB/s", $5 / 1048576) : (($6 != "") ? sprintf("%.2f M items/s", $6 / 1e6) : "")
        printf "| %s | %.3f %s | %.3f %s | %s |\n", $1, $3, $4, $2, $4, tp }' "$work/micro.csv"
    } | tee "$micro_md"
  fi

  # 5. The targets, from the medians above.
  targets() {
    awk -v micro="$work/micro.csv" '
      FNR == NR { W[$1] = $2; C[$1] = $3; R[$1] = $4 / 1024; next }
      END {
        while ((getline line < micro) > 0) {
          split(line, f, ","); RT[f[1]] = f[2]; T[f[1]] = f[3]; U[f[1]] = f[4]; B[f[1]] = f[5]
        }
        print "\n### Targets\n\n| target | measured | met |\n|---|---:|---|"
        row("hlsfetch clear <= 0.80 x curl --parallel (wall)", W["hlsfetch-clear"], W["curl-parallel"], 0.80, "x")
        row("hlsfetch clear <= 0.85 x curl --parallel (CPU)", C["hlsfetch-clear"], C["curl-parallel"], 0.85, "x")
        row("hlsfetch clear <= 0.5 x aria2c (wall)", W["hlsfetch-clear"], W["aria2c"], 0.5, "x")
        row("hlsfetch AES-128 <= 1.10 x hlsfetch clear (wall)", W["hlsfetch-aes"], W["hlsfetch-clear"], 1.10, "x")
        lim("peak RSS, 8 workers, 2 MiB segments <= 64 MiB", R["threads-8"], 64)
        lim("peak RSS, 32 workers, 2 MiB segments <= 64 MiB", R["threads-32"], 64)
        lim("peak RSS, 32 workers, 2 MiB segments, AES <= 64 MiB", R["aes-threads-32"], 64)
        lim("peak RSS, 8 workers, 16 MiB segments <= 64 MiB", R["16MiB-clear-8"], 64)
        lim("peak RSS, 8 workers, 16 MiB segments, AES <= 64 MiB", R["16MiB-aes-8"], 64)
        lim("peak RSS, 32 workers, 16 MiB segments <= 64 MiB", R["16MiB-clear-32"], 64)
        lim("peak RSS, 32 workers, 16 MiB segments, AES <= 64 MiB", R["16MiB-aes-32"], 64)
        for (r = 16384; r >= 16384 && r <= 32768; r *= 2) {
          if (B["BM_Writer/" r] != "" && B["BM_OneShotEvp"] != "") {
            row(sprintf("Writer, %d KiB writes, >= 0.95 x one-shot EVP throughput", r / 1024),
                B["BM_Writer/" r], B["BM_OneShotEvp"], 0.95, "x", 1)
          }
          # For reading a miss: bare EVP fed the same runs is the floor of any
          # streaming decrypter at that write size.
          if (B["BM_Writer/" r] != "" && B["BM_ChunkedEvp/" r] != "") {
            row(sprintf("(Writer, %d KiB writes, >= 0.95 x bare EVP in %d KiB runs)", r / 1024, r / 1024),
                B["BM_Writer/" r], B["BM_ChunkedEvp/" r], 0.95, "x", 1)
          }
        }
        ms("parser, 100,000 segments, warm heap (CPU) < 100 ms", T["BM_ParsePlaylist/100000"], U["BM_ParsePlaylist/100000"])
        ms("parser, 100,000 segments, fresh heap (wall) < 100 ms", RT["BM_ParsePlaylistCold/100000"], U["BM_ParsePlaylistCold/100000"])
      }
      function row(label, a, b, limit, unit, atLeast,   q) {
        if (a == "" || b == "" || b == 0) return
        q = a / b
        printf "| %s | %.2f %s | %s |\n", label, q, unit, (atLeast ? q >= limit : q <= limit) ? "yes" : "NO"
      }
      function ms(label, v, unit) {
        if (v == "") return
        if (unit == "us") v /= 1000
        if (unit == "ns") v /= 1e6
        printf "| %s | %.1f ms | %s |\n", label, v, v < 100 ? "yes" : "NO"
      }
      function lim(label, v, limit) {
        if (v == "" || v == 0) return
        printf "| %s | %.1f MiB | %s |\n", label, v, v <= limit ? "yes" : "NO"
      }' "$work/summary-all"
  }

  {
    printf '## Loopback: %s MiB in %s MiB segments\n\n' "$((segments * size_mib))" "$size_mib"
    printf 'Date: %s  \nMachine: %s  \nCommand: `bench/run.sh -n %s -s %s -r %s -j %s`  \n' \
      "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(machine)" "$segments" "$size_mib" "$runs" "$threads"
    printf 'Load average at the end: %s. The machine is shared with other developers who\n' \
      "$(cut -d' ' -f1-3 /proc/loadavg)"
    printf 'compile at the same time: wall times move with their load, CPU times much less.\n'
    printf '\nWall and CPU times are medians; CPU is user+sys of the tool alone (nginx not counted).\n'
    printf 'curl and aria2c only download (no decryption, no joining); `cat-floor` joins the\n'
    printf 'clear segments from the page cache into one file.\n'
    cat "$work/table.md" "$micro_md"
    targets
    # Measured once by hand (perf needs root or a lenient perf_event_paranoid).
    cat "$here/profile.md"
  } > "$work/section.md"
  write_section loopback "$work/section.md"
  targets
}

if [[ $scenarios -eq 0 ]]; then
  run_loopback
else
  if [[ -n "$wan_arg" ]]; then run_wan; fi
  if [[ $do_tls -eq 1 ]]; then run_tls; fi
  if [[ $do_many -eq 1 ]]; then run_many; fi
  # What the profiles of the scenarios show (measured by hand).
  write_section scenario-profiles "$here/scenarios-profile.md"
fi
