#!/usr/bin/env bash
# End-to-end benchmark: hlsfetch against download-only tools on the same
# stream, served by nginx on a free loopback port.
#
#   bench/run.sh [-n SEGMENTS] [-s SEGMENT_MIB] [-r RUNS] [-j THREADS] [-q]
#
# Generates SEGMENTS segments of SEGMENT_MIB MiB of deterministic bytes, once
# in the clear and once AES-128 encrypted with OpenSSL, then runs, alternating
# within each round: hlsfetch on both sets, curl --parallel and aria2c on the
# clear set (download only), and the `cat` floor (joining the segments from
# the page cache). Prints wall time (median), user+sys CPU, peak RSS and MiB/s
# with each tool's ratio to hlsfetch, checks every hlsfetch output byte for
# byte, then a thread-scaling curve and peak memory with large segments.
# Writes the tables to bench/results.md. -q: a quick run (40 x 2 MiB, 1 run).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

segments=400 size_mib=2 runs=3 threads=8
while getopts "n:s:r:j:q" opt; do
  case $opt in
    n) segments=$OPTARG ;;
    s) size_mib=$OPTARG ;;
    r) runs=$OPTARG ;;
    j) threads=$OPTARG ;;
    q) segments=40 runs=1 ;;
    *) sed -n '2,15p' "$0"; exit 2 ;;
  esac
done

"$root/scripts/deps.sh" curl aria2 time xxd
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target hlsfetch -j2 >/dev/null
tool="$root/build/hlsfetch"

work=${BENCH_DIR:-/tmp/hlsfetch-bench}
mkdir -p "$work"
nginx_pid=""
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work/out" "$work/nginx"
}
trap cleanup EXIT

key=8f0e6a1d2c3b4a59687766554433221f

# make_set DIR COUNT MIB: the clear and encrypted segments and playlists, and
# the expected output. Deterministic: AES-CTR over zeros with a fixed key.
make_set() {
  local dir=$1 count=$2 mib=$3
  if [[ -f "$dir/.done-$count-$mib" ]]; then return; fi
  rm -rf "$dir"
  mkdir -p "$dir/clear" "$dir/aes"
  echo "generating $count x $mib MiB in $dir" >&2
  openssl enc -aes-128-ctr -K 00112233445566778899aabbccddeeff \
    -iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null |
    head -c $((count * mib * 1048576)) > "$dir/expected.bin"
  split -a 5 -d -b $((mib * 1048576)) "$dir/expected.bin" "$dir/clear/part"
  printf '%s' "$key" | xxd -r -p > "$dir/aes/key.bin"
  {
    printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n'
    for ((i = 0; i < count; i++)); do printf '#EXTINF:10.0,\nseg%d.ts\n' "$i"; done
    printf '#EXT-X-ENDLIST\n'
  } > "$dir/clear/index.m3u8"
  sed 's|^#EXT-X-MEDIA-SEQUENCE:0$|&\n#EXT-X-KEY:METHOD=AES-128,URI="key.bin"|' \
    "$dir/clear/index.m3u8" > "$dir/aes/index.m3u8"
  for ((i = 0; i < count; i++)); do
    mv "$dir/clear/part$(printf '%05d' "$i")" "$dir/clear/seg$i.ts"
    openssl enc -aes-128-cbc -K "$key" -iv "$(printf '%032x' "$i")" \
      -in "$dir/clear/seg$i.ts" -out "$dir/aes/seg$i.ts"
  done
  for ((i = 0; i < count; i++)); do
    printf 'url = "%s/clear/seg%d.ts"\noutput = "seg%d.ts"\n' "@BASE@" "$i" "$i"
  done > "$dir/curl.cfg"
  for ((i = 0; i < count; i++)); do printf '%s/clear/seg%d.ts\n' "@BASE@" "$i"; done \
    > "$dir/aria2.txt"
  touch "$dir/.done-$count-$mib"
}

start_nginx() {
  local rootdir=$1
  mkdir -p "$work/nginx"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/nginx/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi; default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $rootdir; }
}
EOF
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  base="http://127.0.0.1:$port"
}

# measure NAME CMD...: runs CMD in a fresh output directory under
# /usr/bin/time and appends "name wall cpu rss_kib" to $work/samples.
measure() {
  local name=$1; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  sync
  if ! (cd "$work/out" && /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt"); then
    echo "$name failed:" >&2; tail -5 "$work/stderr.txt" >&2; exit 1
  fi
  awk -v name="$name" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = (n == 3) ? t[1]*3600 + t[2]*60 + t[3] : t[1]*60 + t[2] }
    /User time/ { cpu += $NF } /System time/ { cpu += $NF }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%s %.3f %.3f %d\n", name, wall, cpu, rss }' "$work/time.txt" >> "$work/samples"
}

check() {
  if ! cmp -s "$1" "$2"; then echo "MISMATCH: $1 differs from $2" >&2; exit 1; fi
}

run_hlsfetch() {  # NAME SET THREADS
  measure "$1" "$tool" -i "$base/$2/index.m3u8" -o "$work/out/out.ts" -t "$work/out" -thread "$3"
  check "$work/out/out.ts" "$set/expected.bin"
}

# table TITLE MIB_TOTAL REFNAME NAMES...: medians and ratios to REFNAME.
table() {
  local title=$1 total=$2 ref=$3; shift 3
  {
    printf '\n### %s\n\n' "$title"
    printf '| tool | wall s (median) | user+sys s | peak RSS MiB | MiB/s | wall / %s |\n' "$ref"
    printf '|---|---|---|---|---|---|\n'
  } >> "$work/table.md"
  awk -v total="$total" -v ref="$ref" -v order="$*" '
    function median(arr, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = arr[i]; for (j = i - 1; j >= 1 && arr[j] > t; j--) arr[j+1] = arr[j]; arr[j+1] = t }
      return (n % 2) ? arr[(n+1)/2] : (arr[n/2] + arr[n/2+1]) / 2
    }
    { k = $1; c[k]++; w[k, c[k]] = $2; u[k, c[k]] = $3; r[k, c[k]] = $4 }
    END {
      split(order, names, " ")
      for (x in names) {
        k = names[x]; delete a; delete b; delete m
        for (i = 1; i <= c[k]; i++) { a[i] = w[k, i]; b[i] = u[k, i]; m[i] = r[k, i] }
        W[k] = median(a, c[k]); U[k] = median(b, c[k]); R[k] = median(m, c[k])
      }
      for (x = 1; x in names; x++) {
        k = names[x]
        printf "| %s | %.2f | %.2f | %.1f | %.0f | %.2f |\n", k, W[k], U[k], R[k] / 1024, total / W[k], W[k] / W[ref]
      }
    }' "$work/samples" >> "$work/table.md"
}

: > "$work/table.md"

# 1. The main comparison.
set="$work/set-$segments-$size_mib"
make_set "$set" "$segments" "$size_mib"
start_nginx "$set"
sed "s|@BASE@|$base|" "$set/curl.cfg" > "$work/curl.cfg"
sed "s|@BASE@|$base|" "$set/aria2.txt" > "$work/aria2.txt"
total=$((segments * size_mib))
: > "$work/samples"
names="hlsfetch-clear hlsfetch-aes"
for ((r = 1; r <= runs; r++)); do
  echo "round $r/$runs" >&2
  run_hlsfetch hlsfetch-clear clear "$threads"
  run_hlsfetch hlsfetch-aes aes "$threads"
  if command -v curl >/dev/null; then
    measure curl-parallel curl -s --fail --parallel --parallel-max "$threads" -K "$work/curl.cfg"
  fi
  if command -v aria2c >/dev/null; then
    measure aria2c aria2c -q -j "$threads" -x 1 --allow-overwrite=true --auto-file-renaming=false \
      --file-allocation=none -i "$work/aria2.txt" -d "$work/out"
  fi
  measure cat-floor sh -c "cat $set/clear/seg*.ts > $work/out/cat.ts"
done
command -v curl >/dev/null && names="$names curl-parallel"
command -v aria2c >/dev/null && names="$names aria2c"
names="$names cat-floor"
table "$total MiB in $segments segments of $size_mib MiB, $threads workers" "$total" hlsfetch-clear $names

# 2. Scaling with the number of workers (clear set).
: > "$work/samples"
snames=""
for t in 1 2 4 8 16 32; do
  run_hlsfetch "threads-$t" clear "$t"
  snames="$snames threads-$t"
done
table "hlsfetch -thread N, clear set" "$total" threads-8 $snames
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""

# 3. Peak memory with large segments: the same bytes in 16 MiB segments.
big_count=$(( total / 16 > 0 ? total / 16 : 1 ))
bigset="$work/set-$big_count-16"
make_set "$bigset" "$big_count" 16
set=$bigset
start_nginx "$bigset"
: > "$work/samples"
run_hlsfetch "16MiB-segs-8-workers" clear 8
run_hlsfetch "16MiB-segs-32-workers" clear 32
run_hlsfetch "16MiB-segs-aes-8-workers" aes 8
table "$((big_count * 16)) MiB in $big_count segments of 16 MiB" "$((big_count * 16))" 16MiB-segs-8-workers \
  16MiB-segs-8-workers 16MiB-segs-32-workers 16MiB-segs-aes-8-workers

{
  printf '# Benchmark results\n\n'
  printf 'Date: %s  \nMachine: %s, %s cores, %s  \nCommand: `bench/run.sh -n %s -s %s -r %s -j %s`\n' \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(lscpu | sed -n 's/^Model name: *//p' | head -1)" \
    "$(nproc)" "$(uname -sr)" "$segments" "$size_mib" "$runs" "$threads"
  cat "$work/table.md"
} > "$here/results.md"
cat "$here/results.md"
