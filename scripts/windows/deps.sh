#!/usr/bin/env bash
# Builds the libraries the Windows x86-64 build of the tool links, from
# Debian's own source packages, with mingw-w64 (posix threads, GCC 12):
#   scripts/windows/deps.sh [--check | --print-prefix]
# Installs what is missing (the cross compiler, wine64 to run the tests later,
# the mingw zlib, dpkg-dev and Debian's keyring, build tools), adds a deb-src
# entry derived from the machine's own apt sources when there is none
# (/etc/apt/sources.list.d/hlsfetch-deb-src.sources), then for each pinned
# source package (OpenSSL's libcrypto and libssl, static; nghttp2, static;
# libcurl on Schannel, static; FFmpeg's libavformat, libavcodec and libavutil
# as LGPL DLLs) fetches it with `apt-get source` (hashes from the signed
# Release file), checks the .dsc's sha256 against the pin below, unpacks it
# with dpkg-source, builds and installs it into a prefix in the cache:
#   ${HLSFETCH_WIN_CACHE:-/var/cache/hlsfetch-win}/<key>/prefix
# where <key> is derived from the pins, so a later run on the same machine
# finds the libraries there and builds nothing, and a change of pin builds a
# new prefix (the prefixes of other pins are removed). The prefix's bin/ also
# gets the mingw runtime DLLs the FFmpeg DLLs load (winpthreads, zlib).
# --check then links a small program against all of it and runs it under
# wine64 (curl on Schannel with HTTP/2, AES-128-CBC, the demuxers and muxers).
# --print-prefix prints the prefix and exits (for CMake's toolchain file, once
# there is one). HLSFETCH_WIN_JOBS sets make's -j (default: every core).
# Needs root. The security archive keeps the newest version only: when a pin
# can no longer be fetched, move it (version and .dsc sha256 from
# `apt-cache showsrc NAME`) and rebuild.
set -euo pipefail

host=x86_64-w64-mingw32
cache=${HLSFETCH_WIN_CACHE:-/var/cache/hlsfetch-win}
jobs=${HLSFETCH_WIN_JOBS:-$(nproc)}
src_list=/etc/apt/sources.list.d/hlsfetch-deb-src.sources

# Source package, Debian source version, sha256 of its .dsc. Bump together;
# the recipe number below changes when a build's options change.
pins=(
  "openssl 3.0.22-1~deb12u2 7c45299a4363febec120676393d4314841c7c50da244a6e6a256f072d632d337"
  "nghttp2 1.52.0-1+deb12u3 d4fcb364e461616ef63cb0653a71f08a9ae23703d497745e90160ed7d1eda393"
  "curl 7.88.1-10+deb12u15 2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4"
  "ffmpeg 7:5.1.9-0+deb12u1 055f82fca9a92f1d47216be2c2488d09373c7ca154806fbc36b0127c191d5104"
)
recipe=4

key=$(printf '%s\n' "recipe $recipe" "${pins[@]}" | sha256sum | cut -c1-12)
root="$cache/$key"
prefix="$root/prefix"
check=0
case ${1:-} in
  --print-prefix) echo "$prefix"; exit 0 ;;
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/windows/deps.sh [--check | --print-prefix]" >&2; exit 2 ;;
esac

log() { echo "windows/deps: $*"; }

install_packages() {
  local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
    binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev wine64
    googletest zip unzip dpkg-dev debian-keyring make cmake pkg-config perl autoconf automake libtool xz-utils)
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Prints, for every "deb" entry of the machine's apt sources, the same entry
# as "deb-src" (deb822), so the sources come from where the binaries do and no
# host is named here.
derive_deb_src() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f && $f != "$src_list" ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        deb = 0; out = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^#/) continue
          if ($i ~ /^Types:/) { if ($i ~ /[ \t]deb([ \t]|$)/) deb = 1; $i = "Types: deb-src" }
          if ($i ~ /^Enabled:[ \t]*no/) deb = 0
          out = out $i "\n"
        }
        if (deb) printf "%s\n", out
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e $f ]] || continue
    # One-line form: deb [opts] URI suite components...
    awk '$1 == "deb" {
        opts = ""; i = 2
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ }; opts = opts " " $i; i++ }
        sub(/^ \[/, "", opts); sub(/\]$/, "", opts)
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $i, $(i + 1)
        for (j = i + 2; j <= NF && $j !~ /^#/; j++) printf " %s", $j
        printf "\n"
        n = split(opts, o, " ")
        for (k = 1; k <= n; k++) if (o[k] ~ /^signed-by=/) { sub(/^signed-by=/, "", o[k]); printf "Signed-By: %s\n", o[k] }
        printf "\n"
      }' "$f"
  done
}

add_deb_src() {
  [[ -s $src_list ]] && return 0
  # A machine whose sources have deb-src already needs none of ours.
  if grep -qsE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
     grep -qsE '^deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; then
    return 0
  fi
  local entries
  entries=$(derive_deb_src)
  if [[ -z $entries ]]; then
    echo "windows/deps: no deb entry in the apt sources to derive deb-src from" >&2
    return 1
  fi
  log "adding $src_list"
  printf '# Written by hlsfetch scripts/windows/deps.sh: the deb entries of this\n# machine as deb-src, for apt-get source.\n%s\n' "$entries" > "$src_list"
  apt-get update -q
}

# fetch NAME VERSION SHA256 DIR: the source package, verified, unpacked in DIR.
fetch() {
  local name=$1 version=$2 sha=$3 dir=$4 dl="$root/dl"
  local dsc="$dl/${name}_${version#*:}.dsc"
  mkdir -p "$dl"
  # apt fetches as its own unprivileged user where it can write.
  chown _apt "$dl" 2>/dev/null || true
  if [[ ! -e $dsc ]]; then
    (cd "$dl" && apt-get source -q --download-only "$name=$version") || {
      echo "windows/deps: cannot fetch $name $version: if the archive has moved on, move its pin" >&2
      return 1
    }
  fi
  if ! echo "$sha  $dsc" | sha256sum -c --quiet -; then
    echo "windows/deps: $dsc is not the pinned one (sha256 $sha)" >&2
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  # dpkg-source checks the sizes and hashes of the files the .dsc lists, so
  # the pinned .dsc binds them all. It checks the uploader's signature too
  # where debian-keyring (of 2022 in bookworm) has the key, and only warns
  # where not (a later uploader's): the pin and apt's Release hashes are what
  # is required.
  dpkg-source -x "$dsc" "$dir"
}

build_openssl() {
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
    --prefix="$prefix" --libdir=lib
  make -j"$jobs" build_libs
  make install_dev
}

build_nghttp2() {
  autoreconf -fi
  # winpthreads has clock_gettime and Windows GetTickCount64; with both,
  # nghttp2 1.52's lib/nghttp2_time.c calls a fallback it did not define (the
  # link fails). Windows' own monotonic clock is the one wanted anyway.
  ac_cv_func_clock_gettime=no ./configure --host=$host --prefix="$prefix" --enable-lib-only \
    --disable-shared --enable-static
  make -j"$jobs" -C lib
  make -C lib install
  check_links nghttp2 nghttp2_session_set_local_window_size
}

# check_links LIBRARY SYMBOL [LIBS...]: fails unless a program that takes
# SYMBOL from the static LIBRARY links (all it needs defined).
check_links() {
  local lib=$1 sym=$2 out="$root/check.exe"
  printf 'char %s(void);\nint main(void) { return (int)(long long)&%s; }\n' "$sym" "$sym" |
    $host-gcc -x c - -o "$out" -L"$prefix/lib" -l"$lib" "${@:3}"
  rm -f "$out"
}

build_curl() {
  # Debian's series ends with the patches that rename the library for its
  # GnuTLS and NSS flavours; its own plain build pops them, so does this one.
  local p
  for p in 99_nss.patch 90_gnutls.patch; do
    patch -R -p1 -s < "debian/patches/$p"
  done
  autoreconf -fi
  # nghttp2 is static: its header must not declare the functions dllimport.
  # UNICODE: the file names the tool hands libcurl (-cacert, cookies) are
  # UTF-8, which libcurl then opens through the wide calls, as the tool
  # opens its own; without it they would go through the ANSI code page.
  CPPFLAGS="-DNGHTTP2_STATICLIB -DUNICODE -D_UNICODE" ./configure --host=$host --prefix="$prefix" \
    --disable-shared --enable-static --with-schannel --without-openssl \
    --with-nghttp2="$prefix" --with-zlib=/usr/$host --without-libpsl \
    --without-brotli --without-zstd --without-libidn2 --without-libssh2 \
    --without-librtmp --without-ngtcp2 --without-nghttp3 --disable-ldap \
    --disable-ldaps --disable-manual --disable-docs
  # configure silently drops HTTP/2 when it cannot link nghttp2.
  grep -q '^#define USE_NGHTTP2 1' lib/curl_config.h
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA install-binSCRIPTS
}

build_ffmpeg() {
  # Remux only, never a URL: no codec, filter, device or protocol beyond what
  # joins of renditions take apart and put together. LGPL, as DLLs.
  ./configure --prefix="$prefix" --enable-cross-compile --target-os=mingw32 \
    --arch=x86_64 --cross-prefix=$host- --pkg-config=pkg-config \
    --enable-shared --disable-static --disable-programs --disable-doc \
    --disable-autodetect --enable-zlib --disable-x86asm --disable-everything \
    --enable-demuxer=mpegts,mov,aac,mp3,ac3,eac3,webvtt \
    --enable-muxer=mpegts,mp4,mov,matroska,webvtt \
    --enable-parser=h264,hevc,aac,ac3,mpegaudio,opus \
    --enable-bsf=h264_mp4toannexb,hevc_mp4toannexb,aac_adtstoasc,extract_extradata \
    --disable-network --disable-avdevice --disable-swscale --disable-swresample \
    --disable-postproc --disable-avfilter
  make -j"$jobs"
  make install
}

# build_one "NAME VERSION SHA256": skipped when its stamp is in the prefix.
build_one() {
  local name version sha
  read -r name version sha <<<"$1"
  local stamp="$prefix/.built/$name"
  if [[ -e $stamp ]]; then
    log "$name $version: in the cache"
    return 0
  fi
  local dir="$root/src/$name"
  fetch "$name" "$version" "$sha" "$dir"
  local start=$SECONDS
  log "$name $version: building"
  # Not under || : that would turn errexit off inside the build.
  local rc=0
  set +e
  (set -e; cd "$dir"; "build_$name") > "$root/$name.log" 2>&1
  rc=$?
  set -e
  ((rc == 0)) || {
    echo "windows/deps: $name failed, see $root/$name.log:" >&2
    tail -n 30 "$root/$name.log" >&2
    return 1
  }
  copy_licences "$name" "$dir"
  mkdir -p "$prefix/.built"
  echo "$version $((SECONDS - start))s" > "$stamp"
  log "$name $version: built in $((SECONDS - start)) s"
  rm -rf "$dir"
}

# copy_licences NAME DIR: the licence texts of source tree DIR into the
# prefix's share/licenses/NAME, to ship beside what is built from it. FFmpeg
# is built LGPL: its LGPL texts and LICENSE.md, not the GPL's.
copy_licences() {
  local name=$1 dir=$2 to="$prefix/share/licenses/$1" f
  mkdir -p "$to"
  if [[ $name == ffmpeg ]]; then
    cp "$dir/LICENSE.md" "$dir"/COPYING.LGPL* "$to/"
  else
    for f in "$dir"/COPYING "$dir"/LICENSE "$dir"/LICENSE.txt; do
      [[ -e $f ]] && cp "$f" "$to/"
    done
  fi
  [[ -n $(ls -A "$to") ]] || { echo "windows/deps: no licence text in $name's source" >&2; return 1; }
}

# A prefix built before the licences were kept: fetch the sources again for
# their texts, without building them again.
licences_of_built() {
  local pin name version sha
  for pin in "${pins[@]}"; do
    read -r name version sha <<<"$pin"
    [[ -d $prefix/share/licenses/$name ]] && continue
    fetch "$name" "$version" "$sha" "$root/src/$name" > /dev/null
    copy_licences "$name" "$root/src/$name"
    rm -rf "$root/src/$name"
  done
  # The mingw runtime DLLs shipped beside them, and the zlib they load.
  mkdir -p "$prefix/share/licenses/mingw-w64" "$prefix/share/licenses/zlib"
  cp /usr/share/doc/mingw-w64-common/copyright "$prefix/share/licenses/mingw-w64/copyright"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/share/licenses/zlib/copyright"
}

# What the Windows build links and ships. A prefix that lacks any of it is
# built anew, whatever its stamps say.
wanted=(lib/libcrypto.a lib/libssl.a lib/libnghttp2.a lib/libcurl.a
  lib/libavformat.dll.a lib/libavcodec.dll.a lib/libavutil.dll.a
  bin/avformat-59.dll bin/avcodec-59.dll bin/avutil-57.dll
  bin/libwinpthread-1.dll bin/zlib1.dll)
# Not built but copied, and so not a reason to build again: the licence
# texts (licences_of_built).

# The libraries as the tool will use them, run under wine64.
check_under_wine() {
  local dir="$root/check" wine
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  rm -rf "$dir" && mkdir -p "$dir"
  cat > "$dir/check.c" <<'C'
#include <stdio.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <libavformat/avformat.h>
int main(void) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
  printf("curl %s, %s, http2 %s\n", v->version, v->ssl_version,
         (v->features & CURL_VERSION_HTTP2) ? "yes" : "no");
  /* FIPS-197's zero key on a zero block starts 66e94bd4. */
  unsigned char key[16] = {0}, iv[16] = {0}, in[16] = {0}, out[32];
  int n = 0, m = 0;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), NULL, key, iv);
  EVP_EncryptUpdate(c, out, &n, in, 16);
  EVP_EncryptFinal_ex(c, out + n, &m);
  EVP_CIPHER_CTX_free(c);
  printf("aes-128-cbc %02x%02x%02x%02x\n", out[0], out[1], out[2], out[3]);
  void *it = NULL;
  const AVInputFormat *i;
  const AVOutputFormat *o;
  printf("libavformat %s, demuxers:", av_version_info());
  while ((i = av_demuxer_iterate(&it))) printf(" %s", i->name);
  it = NULL;
  printf("; muxers:");
  while ((o = av_muxer_iterate(&it))) printf(" %s", o->name);
  printf("\n");
  return 0;
}
C
  # shellcheck disable=SC2046
  $host-gcc -DCURL_STATICLIB -DNGHTTP2_STATICLIB "$dir/check.c" -o "$dir/check.exe" \
    $(pkg-config --cflags libcurl libcrypto libavformat) \
    $(pkg-config --static --libs libcurl libcrypto) \
    $(pkg-config --libs libavformat libavutil) -static-libgcc
  cp "$prefix"/bin/*.dll "$dir/"
  local out
  out=$(cd "$dir" && WINEPREFIX="$dir/wine" WINEDEBUG=-all "$wine" ./check.exe 2>/dev/null)
  printf '  %s\n' "${out//$'\n'/$'\n'  }"
  rm -rf "$dir"
  [[ $out == *"Schannel, http2 yes"* && $out == *"aes-128-cbc 66e94bd4"* &&
     $out == *" mpegts"* && $out == *" webvtt"* ]] || {
    echo "windows/deps: the check under wine64 did not see all of it" >&2
    return 1
  }
}

missing_files() {
  local f
  for f in "${wanted[@]}"; do
    [[ -e $prefix/$f ]] || echo "$f"
  done
}

main() {
  [[ $(id -u) -eq 0 ]] || { echo "windows/deps: needs root (apt, $cache)" >&2; exit 1; }
  install_packages
  add_deb_src
  if [[ -d $prefix/.built && -n $(missing_files) ]]; then
    log "$prefix lacks files: building it anew"
    rm -rf "$prefix"
  fi
  mkdir -p "$prefix"
  printf '%s\n' "recipe $recipe" "${pins[@]}" > "$root/pins"
  # Only the prefix's own .pc files: the host's must not leak into a
  # cross build.
  export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=
  local pin
  for pin in "${pins[@]}"; do
    build_one "$pin"
  done
  cp -u /usr/$host/lib/libwinpthread-1.dll /usr/$host/lib/zlib1.dll "$prefix/bin/"
  licences_of_built
  rm -rf "$root/src"
  local d
  for d in "$cache"/*/; do
    [[ ${d%/} != "$root" && -e $d/pins ]] && { log "removing the stale ${d%/}"; rm -rf "$d"; }
  done
  local lost
  lost=$(missing_files)
  if [[ -n $lost ]]; then
    echo "windows/deps: the prefix lacks: ${lost//$'\n'/ }" >&2
    exit 1
  fi
  log "prefix: $prefix ($(du -sh "$prefix" | cut -f1))"
  (cd "$prefix" && find bin lib -maxdepth 1 -type f \( -name '*.a' -o -name '*.dll' \) | sort | sed 's/^/  /')
  if ((check)); then
    log "checking under wine64"
    check_under_wine
  fi
}

main "$@"
