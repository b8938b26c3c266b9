#!/usr/bin/env bash
# End-to-end benchmark: hlsfetch against download-only tools on the same
# stream, served by nginx on a free loopback port.
#
#   bench/run.sh [-n SEGMENTS] [-s SEGMENT_MIB] [-r RUNS] [-j THREADS] [-q] [-m]
#
# Generates SEGMENTS segments of SEGMENT_MIB MiB of deterministic bytes
# (default 400 x 2 MiB), once in the clear and once AES-128 encrypted with
# OpenSSL, then runs, alternating within each round: hlsfetch on both sets,
# curl --parallel and aria2c on the clear set (download only, when
# installed), and the `cat` floor (joining the clear segments from the page
# cache into one file). Prints wall time (median of RUNS), user+sys CPU, peak
# RSS, MiB/s and each tool's ratio to hlsfetch, and the number of TCP
# connections each tool opened; checks every hlsfetch output byte for byte.
# Then a thread-scaling curve (-thread 1 to 32), peak memory with 16 MiB
# segments, and the micro-benchmarks. Writes everything to bench/results.md.
#
#   -q  quick run: 40 x 2 MiB, 1 round (checks that everything works)
#   -m  skip the micro-benchmarks
#
# Environment: BUILD_DIR (default build/, built in Release), BENCH_DIR
# (default /tmp/hlsfetch-bench; the generated sets are kept there and reused:
# about 3 times the stream's size for each segment size, 5 GiB by default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

segments=400 size_mib=2 runs=5 threads=8 micro=1
while getopts "n:s:r:j:qm" opt; do
  case $opt in
    n) segments=$OPTARG ;;
    s) size_mib=$OPTARG ;;
    r) runs=$OPTARG ;;
    j) threads=$OPTARG ;;
    q) segments=40 runs=1 ;;
    m) micro=0 ;;
    *) sed -n '2,23p' "$0"; exit 2 ;;
  esac
done

extra=(curl aria2 time)
[[ $micro -eq 1 ]] && extra+=(libbenchmark-dev)
"$root/scripts/deps.sh" "${extra[@]}"
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target hlsfetch -j2 >/dev/null
tool="$build/hlsfetch"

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
cleanup() {
  stop_nginx
  rm -rf "$work/out" "$work/nginx"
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

# start_nginx ROOT: nginx on a free loopback port serving ROOT, with an
# access log that names each request's connection. A port is picked at
# random among those that refuse connections; if nginx still cannot bind
# it, another one is tried.
start_nginx() {
  local rootdir=$1
  stop_nginx
  mkdir -p "$work/nginx"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    cat > "$work/nginx/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  log_format conn '\$connection \$connection_requests \$status \$request_uri';
  access_log $work/nginx/access.log conn;
  sendfile on; tcp_nopush on; keepalive_requests 100000; keepalive_timeout 120s;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi; default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $rootdir; }
}
EOF
    /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
    nginx_pid=$!
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        base="http://127.0.0.1:$port"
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
    FNR == NR { W[$1] = $2; R[$1] = $4 / 1024; next }
    END {
      while ((getline line < micro) > 0) {
        split(line, f, ","); RT[f[1]] = f[2]; T[f[1]] = f[3]; U[f[1]] = f[4]; B[f[1]] = f[5]
      }
      print "\n### Targets\n\n| target | measured | met |\n|---|---:|---|"
      row("hlsfetch clear <= 1.0 x curl --parallel (wall)", W["hlsfetch-clear"], W["curl-parallel"], 1.0, "x")
      row("hlsfetch clear <= 0.5 x aria2c (wall)", W["hlsfetch-clear"], W["aria2c"], 0.5, "x")
      row("hlsfetch AES-128 <= 1.10 x hlsfetch clear (wall)", W["hlsfetch-aes"], W["hlsfetch-clear"], 1.10, "x")
      lim("peak RSS, 8 workers, 2 MiB segments <= 24 MiB", R["threads-8"], 24)
      lim("peak RSS, 32 workers, 2 MiB segments <= 48 MiB", R["threads-32"], 48)
      lim("peak RSS, 32 workers, 2 MiB segments, AES <= 48 MiB", R["aes-threads-32"], 48)
      lim("peak RSS, 8 workers, 16 MiB segments <= 24 MiB", R["16MiB-clear-8"], 24)
      lim("peak RSS, 8 workers, 16 MiB segments, AES <= 24 MiB", R["16MiB-aes-8"], 24)
      lim("peak RSS, 32 workers, 16 MiB segments <= 48 MiB", R["16MiB-clear-32"], 48)
      lim("peak RSS, 32 workers, 16 MiB segments, AES <= 48 MiB", R["16MiB-aes-32"], 48)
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
  printf '# Benchmark results\n\n'
  printf 'Date: %s  \nMachine: %s, %s cores, %s MiB RAM, %s  \nCommand: `bench/run.sh -n %s -s %s -r %s -j %s`  \n' \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(lscpu | sed -n 's/^Model name: *//p' | head -1)" \
    "$(nproc)" "$(free -m | awk '/^Mem:/ { print $2 }')" "$(uname -sr)" "$segments" "$size_mib" "$runs" "$threads"
  printf 'Load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '\nWall and CPU times are medians; CPU is user+sys of the tool alone (nginx not counted).\n'
  printf 'curl and aria2c only download (no decryption, no joining); `cat-floor` joins the\n'
  printf 'clear segments from the page cache into one file.\n'
  cat "$work/table.md" "$micro_md"
  targets
  # Measured once by hand (perf needs root or a lenient perf_event_paranoid).
  cat "$here/profile.md"
} > "$here/results.md"
echo "wrote $here/results.md" >&2
targets
