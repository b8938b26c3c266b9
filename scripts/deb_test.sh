#!/usr/bin/env bash
# Checks the installation of a built tree: `cmake --install` into a scratch
# prefix, then the .deb that CPack makes from the same build: its contents,
# the tool run from the unpacked package and, as root, a real `dpkg -i`,
# `hlsfetch -h` from the PATH and `dpkg -r`.
#   scripts/deb_test.sh [build-dir]      (default: build)
# Leaves nothing installed; a package of the same name that was installed
# before is left alone (only the unpacked copy is checked then).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "deb_test: $*" >&2; exit 1; }

# `hlsfetch -h`: the option list on standard error, exit status 2.
check_help() {  # check_help <binary>
  local status=0
  "$1" -h >"$scratch/help.out" 2>"$scratch/help.err" || status=$?
  [[ $status -eq 2 ]] || fail "$1 -h: exit status $status, want 2"
  [[ ! -s "$scratch/help.out" ]] || fail "$1 -h wrote to standard output"
  grep -q '^Usage of ' "$scratch/help.err" || fail "$1 -h: no usage listing"
  grep -q -- '-thread int' "$scratch/help.err" || fail "$1 -h: options missing"
}

# 1. cmake --install
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[[ -x "$scratch/prefix/bin/hlsfetch" ]] || fail "cmake --install: no bin/hlsfetch"
[[ -f "$scratch/prefix/share/man/man1/hlsfetch.1" ]] || fail "cmake --install: no man page"
check_help "$scratch/prefix/bin/hlsfetch"

# 2. The package.
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$scratch"/pkg/hlsfetch_*.deb 2>/dev/null | head -n1)
[[ -n "$deb" ]] || fail "cpack made no .deb"
contents=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/hlsfetch$' <<<"$contents" || fail "package lacks /usr/bin/hlsfetch"
grep -q ' ./usr/share/man/man1/hlsfetch.1' <<<"$contents" || fail "package lacks the man page"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libcurl4' <<<"$depends" || fail "package does not depend on libcurl4: $depends"

dpkg -x "$deb" "$scratch/root"
check_help "$scratch/root/usr/bin/hlsfetch"

# 3. A real installation, only as root and only when it cannot disturb one
# that is already there.
if [[ $(id -u) -eq 0 ]] && ! dpkg-query -W hlsfetch >/dev/null 2>&1; then
  dpkg -i "$deb" >/dev/null
  status=0
  (
    [[ "$(command -v hlsfetch)" == /usr/bin/hlsfetch ]] || fail "hlsfetch not on the PATH"
    check_help hlsfetch
    [[ -f /usr/share/man/man1/hlsfetch.1 || -f /usr/share/man/man1/hlsfetch.1.gz ]] ||
      fail "man page not installed"
  ) || status=$?
  dpkg -r hlsfetch >/dev/null
  [[ $status -eq 0 ]] || exit "$status"
  echo "deb_test: $(basename "$deb") installs, runs and is removed" >&2
else
  echo "deb_test: $(basename "$deb") unpacks and runs (dpkg -i skipped: not root or already installed)" >&2
fi
