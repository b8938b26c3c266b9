#!/usr/bin/env bash
# AES-128-CBC decryption for the Windows build: OpenSSL's EVP (the prefix's
# static libcrypto) against Windows CNG (bcrypt.dll).
#
#   bench/windows/aes.sh [-r RUNS] [-m MIB]
#
# Cross-builds bench/windows/aes.cc and runs it RUNS times (default 3)
# under wine64, then the same source without its CNG part natively against
# the system's OpenSSL, and prints the median MiB/s of each way for 64 KiB
# and 1 MiB chunks and the median cost of one key. Then the size each way
# adds to a linked program: bench/windows/aes_size.cc built with no
# decryption, with EVP only and with CNG only (and with EVP on top of an
# X509_STORE, as net/trust.cc links libcrypto anyway), stripped; each one
# is checked against the SP 800-38A CBC-AES128 vector first.
#
# Builds in build-aes-bench/, runs Wine in its own prefix (WINEPREFIX,
# default /work/wine-aes).
set -euo pipefail

runs=3
mib=256
while getopts "r:m:" opt; do
  case $opt in
    r) runs=$OPTARG ;;
    m) mib=$OPTARG ;;
    *) echo "usage: $0 [-r RUNS] [-m MIB]" >&2; exit 2 ;;
  esac
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
prefix=$("$root/scripts/windows/deps.sh" --print-prefix)
out=$root/build-aes-bench
mkdir -p "$out"
# The prefix's bin/ holds libwinpthread-1.dll, which the C++ runtime loads.
export WINEPREFIX=${WINEPREFIX:-/work/wine-aes} WINEDEBUG=-all WINEPATH=$prefix/bin
wine=/usr/lib/wine/wine64

cxx=x86_64-w64-mingw32-g++-posix
strip=x86_64-w64-mingw32-strip
flags=(-O2 -std=c++23 -Wall -Wextra -I"$prefix/include" -static-libgcc -static-libstdc++)
crypto=("$prefix/lib/libcrypto.a" -lws2_32 -lgdi32 -lcrypt32)

"$cxx" "${flags[@]}" "$here/aes.cc" -o "$out/aes.exe" "${crypto[@]}" -lbcrypt
g++ -O2 -std=c++23 -Wall -Wextra -DAES_BENCH_NO_CNG "$here/aes.cc" -o "$out/aes-linux" -lcrypto

declare -A sizeflags=(
  [none]=""
  [evp]="-DWAY_EVP"
  [cng]="-DWAY_CNG"
  [x509]="-DWITH_X509"
  [x509+evp]="-DWITH_X509 -DWAY_EVP"
)
for v in none evp cng x509 x509+evp; do
  libs=()
  case $v in
    *evp*|x509) libs=("${crypto[@]}") ;;
    cng) libs=(-lbcrypt) ;;
  esac
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" ${sizeflags[$v]} "$here/aes_size.cc" -o "$out/size-$v.exe" "${libs[@]}"
  "$strip" "$out/size-$v.exe"
done

# The same inside the tool: libcurl (Schannel) alone, with net/trust.cc,
# and with trust.cc and cbcio on EVP (bench/windows/aes_size_tool.cc).
tflags=(-O2 -std=c++23 -I"$root/src" -I"$prefix/include" -DCURL_STATICLIB -DNGHTTP2_STATICLIB)
tobjs=()
for f in net/trust base/cbcio/writer base/error base/utils base/quote base/url; do
  "$cxx" "${tflags[@]}" -c "$root/src/$f.cc" -o "$out/tool-${f##*/}.o"
  tobjs+=("$out/tool-${f##*/}.o")
done
# shellcheck disable=SC2207
tlibs=(-L"$prefix/lib" $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --static --libs libcurl libssl libcrypto))
"$cxx" "${tflags[@]}" -DCURL_ONLY "$here/aes_size_tool.cc" -o "$out/tool-curl.exe" \
  -static-libgcc -static-libstdc++ "${tlibs[@]}"
"$cxx" "${tflags[@]}" "$here/aes_size_tool.cc" -o "$out/tool-trust.exe" \
  -static-libgcc -static-libstdc++ "${tobjs[@]}" "${tlibs[@]}"
"$cxx" "${tflags[@]}" -DWITH_CBCIO "$here/aes_size_tool.cc" -o "$out/tool-trust+cbcio.exe" \
  -static-libgcc -static-libstdc++ "${tobjs[@]}" "${tlibs[@]}"
"$strip" "$out"/tool-*.exe

# The size programs decrypt the SP 800-38A CBC-AES128 vector right.
kat_in=2b7e151628aed2a6abf7158809cf4f3c000102030405060708090a0b0c0d0e0f
kat_in+=7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2
kat_in+=73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7
kat_pt=6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51
kat_pt+=30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710
for v in evp cng x509+evp; do
  got=$(echo -n "$kat_in" | xxd -r -p | "$wine" "$out/size-$v.exe" | xxd -p | tr -d '\n')
  if [[ $got != "$kat_pt" ]]; then
    echo "size-$v.exe: wrong plaintext for the SP 800-38A vector" >&2
    exit 1
  fi
done

# Median of the RUNS values of one line kind ("openssl chunk 64", ...).
median() {
  sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
report() {
  local name=$1 logs=$2
  echo "$name"
  local way
  for way in openssl cng; do
    grep -q "^$way " "$logs" || continue
    for chunk in 64 1024; do
      m=$(awk -v w="$way" -v c="$chunk" '$1==w && $2=="chunk" && $3==c {print $5}' "$logs" | median)
      printf '  %-8s chunk %5s KiB  %8.1f MiB/s\n' "$way" "$chunk" "$m"
    done
    m=$(awk -v w="$way" '$1==w && $2=="key" {print $4}' "$logs" | median)
    printf '  %-8s key setup       %8.2f us\n' "$way" "$m"
  done
}

: >"$out/wine.log"
: >"$out/linux.log"
for ((i = 0; i < runs; i++)); do
  "$wine" "$out/aes.exe" "$mib" | tee -a "$out/wine.log" >&2
  "$out/aes-linux" "$mib" | tee -a "$out/linux.log" >&2
done

echo "== $mib MiB, median of $runs runs, $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
echo "== $("$wine" --version)"
report "wine64 (aes.exe):" "$out/wine.log"
report "Linux native ($(openssl version | cut -d' ' -f1-2)):" "$out/linux.log"
echo "stripped sizes (bytes):"
base=$(stat -c %s "$out/size-none.exe")
for v in none evp cng x509 x509+evp; do
  s=$(stat -c %s "$out/size-$v.exe")
  dlls=$(x86_64-w64-mingw32-objdump -p "$out/size-$v.exe" | awk '/DLL Name/ {print $3}' | tr '\n' ' ')
  printf '  %-9s %9d  (+%d over none)  imports: %s\n' "$v" "$s" "$((s - base))" "$dlls"
done
echo "  EVP AES on top of X509_STORE: +$(( $(stat -c %s "$out/size-x509+evp.exe") - $(stat -c %s "$out/size-x509.exe") ))"
echo "inside the tool (stripped bytes):"
prev=0
for v in curl trust trust+cbcio; do
  s=$(stat -c %s "$out/tool-$v.exe")
  dlls=$(x86_64-w64-mingw32-objdump -p "$out/tool-$v.exe" | awk '/DLL Name/ {print $3}' | grep -ci bcrypt || true)
  printf '  %-12s %9d  (+%d over the previous; imports bcrypt.dll: %s)\n' "$v" "$s" "$((prev ? s - prev : 0))" "$([[ $dlls -gt 0 ]] && echo yes || echo no)"
  prev=$s
done
