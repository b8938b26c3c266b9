#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing.
# Idempotent; needs root or sudo when something is missing.
#   scripts/deps.sh [--tool-only] [--fuzz] [more packages...]
# --tool-only installs just what building the tool needs (for run.sh); the
# default adds what the tests need (servers, test libraries, ffmpeg...).
# --fuzz adds clang and its libFuzzer runtime for the fuzz targets (clang 19:
# clang 14 cannot compile the std::expected of libstdc++ 12).
set -euo pipefail

extra=()
tool_only=0
for arg in "$@"; do
  if [[ "$arg" == --fuzz ]]; then
    extra+=(clang-19 libclang-rt-19-dev)
  elif [[ "$arg" == --tool-only ]]; then
    tool_only=1
  else
    extra+=("$arg")
  fi
done

packages=(g++ cmake make pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev ca-certificates
  libavformat-dev libavcodec-dev libavutil-dev)
if [[ $tool_only -eq 0 ]]; then
  packages+=(
    openssl libgtest-dev libgmock-dev libcpp-httplib-dev
    nginx-light tinyproxy
    util-linux
    ffmpeg bsdutils tmux dpkg-dev
  )
fi
packages+=(${extra[@]+"${extra[@]}"})

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2; then
  $sudo apt-get update -q >&2
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
# Installing a server package may start it as a system service; the tests
# start their own on free ports and need none running.
for svc in nginx tinyproxy; do
  if [[ " ${missing[*]} " == *" $svc"* ]] && command -v service >/dev/null; then
    $sudo service "$svc" stop >/dev/null 2>&1 || true
  fi
done
