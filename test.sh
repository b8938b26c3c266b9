#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests. With no option it does
# everything CI does, in this order:
#   release  Release build, the whole suite
#   tsa      clang's thread-safety analysis: the tool built with
#            -Wthread-safety -Werror (no tests run; in the fuzz build when
#            both run)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer build, the whole suite
#   tsan     ThreadSanitizer build, the tests that run threads (the queue, the
#            loggers, the planner and workers, the stash, the fetch loop, the
#            remuxer, the pipeline end to end and the joins of renditions,
#            whose tool is built with ThreadSanitizer too):
#            hlsfetch_threaded_tests
#   fuzz     each libFuzzer target for a bounded time on its seed corpus
#   windows  the Windows build (mingw-w64, its libraries from Debian's
#            source packages, cached), its unit tests and an end-to-end
#            smoke under Wine, and the zip (scripts/windows/)
# Options pick some of them instead:
#   --quick          release only
#   --tsa            the thread-safety build
#   --asan, --tsan   the sanitizer runs
#   --fuzz           the fuzz runs
#   --windows        the Windows stage
#   --fuzz-seconds N time per fuzz target (default 20)
# Build directories: build (release), build-tsa, build-asan, build-tsan,
# build-fuzz, build-win.
set -euo pipefail
cd "$(dirname "$0")"

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

parts=()
fuzz_seconds=20
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) parts+=(release) ;;
    --tsa) parts+=(tsa) ;;
    --asan) parts+=(asan) ;;
    --tsan) parts+=(tsan) ;;
    --fuzz) parts+=(fuzz) ;;
    --windows) parts+=(windows) ;;
    --fuzz-seconds) fuzz_seconds="${2:?--fuzz-seconds needs a number}"; shift ;;
    --fuzz-seconds=*) fuzz_seconds="${1#*=}" ;;
    -h|--help) usage; exit 0 ;;
    *) echo "test.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[[ ${#parts[@]} -gt 0 ]] || parts=(release tsa asan tsan fuzz windows)
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

# clang comes with the fuzzing tools.
if wants fuzz || wants tsa; then scripts/deps.sh --fuzz; else scripts/deps.sh; fi

jobs=2
# The suites mostly wait on sockets and child processes: more tests at once
# than cores keep the cores busy.
test_jobs=$((jobs * 4))

# Each stage's wall time, reported at the end.
timings=()
stage_start=0
begin() { echo "=== $1" >&2; stage_start=$SECONDS; }
end() { timings+=("$(printf '%-28s %4ds' "$1" $((SECONDS - stage_start)))"); }
report() {
  local status=$?
  [[ ${#timings[@]} -eq 0 ]] || printf '  %s\n' "${timings[@]}" >&2
  printf '  %-28s %4ds\n' total "$SECONDS" >&2
  [[ $status -eq 0 ]] && echo "=== all passed" >&2 || echo "=== FAILED" >&2
}
trap report EXIT

build() {  # build <dir> [--target t...] -- <cmake arguments...>
  local dir=$1 targets=(); shift
  while [[ $1 != -- ]]; do targets+=("$1"); shift; done
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" ${targets[@]+"${targets[@]}"}
}

if wants release; then
  begin "release build"
  build build -- -DCMAKE_BUILD_TYPE=Release -DHLSFETCH_TESTS=ON
  end "release build"
  begin "release tests"
  ctest --test-dir build --output-on-failure -j"$test_jobs"
  end "release tests"
fi

# Packaging: `cmake --install` and the .deb of the release build install and
# run (a real dpkg -i / dpkg -r when root); nothing stays installed.
if wants release; then
  begin "install and package"
  scripts/deb_test.sh build
  end "install and package"
fi

# What each mutex guards is checked at compile time: any finding fails the
# build. Only the library and the tool: the tests add nothing to check. No
# precompiled headers: a source that lacks an include of its own fails too.
# In a run with the fuzz stage the fuzz build, also clang's, is this build
# as well (it builds the library and the tool too): one clang build, not two.
tsa_flags=(-DHLSFETCH_PCH=OFF "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror")
if wants tsa && ! wants fuzz; then
  begin "thread-safety build"
  CXX=clang++-19 build build-tsa --target hlsfetch_lib hlsfetch -- -DCMAKE_BUILD_TYPE=Debug \
    -DHLSFETCH_TESTS=OFF "${tsa_flags[@]}"
  end "thread-safety build"
fi

# Sanitizer builds are not optimised (ThreadSanitizer's a little): the
# optimiser would double their build time for little gain in a suite that
# mostly waits on sockets and child processes.

if wants asan; then
  begin "asan+ubsan build"
  build build-asan -- -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    -DHLSFETCH_SANITIZE=address,undefined
  end "asan+ubsan build"
  begin "asan+ubsan tests"
  # Any finding fails the test that met it: the sanitizers end the process
  # (the test binary, or the tool that an end-to-end test runs) with an error.
  # The test binary in shards (scripts/gtest_shards.sh says why), then the
  # rest of what ctest lists (the checks of the source tree).
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  scripts/gtest_shards.sh build-asan/hlsfetch_tests 16 "$((test_jobs * 2))" build-asan/shards
  ctest --test-dir build-asan --output-on-failure -LE gtest
  unset ASAN_OPTIONS UBSAN_OPTIONS
  end "asan+ubsan tests"
fi

if wants tsan; then
  begin "tsan build"
  build build-tsan --target hlsfetch hlsfetch_threaded_tests -- -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DHLSFETCH_SANITIZE=thread
  end "tsan build"
  begin "tsan tests"
  # scripts/tsan.supp says why the test servers' library is left out.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp \
    scripts/gtest_shards.sh build-tsan/hlsfetch_threaded_tests 16 "$test_jobs" build-tsan/shards
  end "tsan tests"
fi

if wants fuzz; then
  fuzz_build="fuzz build"
  fuzz_flags=(-DHLSFETCH_PCH=ON -DCMAKE_CXX_FLAGS=)
  if wants tsa; then fuzz_build="fuzz + thread-safety build" fuzz_flags=("${tsa_flags[@]}"); fi
  begin "$fuzz_build"
  CXX=clang++-19 build build-fuzz -- -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
    -DHLSFETCH_TESTS=OFF -DHLSFETCH_FUZZ=ON -DHLSFETCH_SANITIZE=address,undefined "${fuzz_flags[@]}"
  end "$fuzz_build"
  begin "fuzz runs (${fuzz_seconds}s each)"
  # New inputs go to a scratch corpus; the seeds in the tree stay as they
  # are. A crash leaves its input in build-fuzz/artifacts: add it to the
  # target's seed corpus as a regression case once it is fixed.
  mkdir -p build-fuzz/artifacts
  export PATH="$PATH:/usr/lib/llvm-19/bin"  # llvm-symbolizer for the reports
  pids=() names=()
  run_target() {
    local name=$1 scratch=build-fuzz/corpus/$1
    local seeds=(tests/fuzz/corpus/$1)
    # The parser's test playlists seed its fuzzing as well.
    [[ $name == playlist ]] && seeds+=(tests/data/playlists tests/data/peers/playlists)
    mkdir -p "$scratch"
    "build-fuzz/${name}_fuzz" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/${name}-" \
      "$scratch" "${seeds[@]}" >"build-fuzz/${name}.log" 2>&1
  }
  failed=0
  for src in tests/fuzz/*_fuzz.cc; do
    name=$(basename "$src" _fuzz.cc)
    # Two at a time: one per core.
    if [[ ${#pids[@]} -ge $jobs ]]; then
      wait "${pids[0]}" || { echo "fuzz target ${names[0]} failed:" >&2; tail -40 "build-fuzz/${names[0]}.log" >&2; failed=1; }
      pids=("${pids[@]:1}") names=("${names[@]:1}")
    fi
    run_target "$name" & pids+=($!) names+=("$name")
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { echo "fuzz target ${names[$i]} failed:" >&2; tail -40 "build-fuzz/${names[$i]}.log" >&2; failed=1; }
  done
  for log in build-fuzz/*.log; do
    echo "$(basename "$log" .log): $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs" >&2
  done
  end "fuzz runs (${fuzz_seconds}s each)"
  [[ $failed -eq 0 ]] || exit 1
fi


# Windows: the libraries built once from Debian's source packages into a
# cache outside the tree (scripts/windows/deps.sh; later runs reuse it), the
# tool and its unit tests cross-built with mingw-w64, the unit tests and an
# end-to-end smoke of hlsfetch.exe (the Linux side runs the servers and the
# checks) under Wine, and the zip checked as a user gets it.
if wants windows; then
  begin "windows libraries"
  scripts/windows/deps.sh
  end "windows libraries"
  begin "windows build"
  build build-win -- -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
  cmake --build build-win --target package-zip >/dev/null
  # The smoke is a Linux program: the release build's, built if need be.
  build build --target hlsfetch_wine_tests -- -DCMAKE_BUILD_TYPE=Release -DHLSFETCH_TESTS=ON
  end "windows build"
  begin "windows tests"
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  export WINEPREFIX=$PWD/build-win/wine WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
  # The first run makes the prefix; the unit tests find their DLLs beside them.
  (cd build-win && "$wine" ./hlsfetch_tests.exe --gtest_brief=1)
  HLSFETCH_WIN_EXE=$PWD/build-win/hlsfetch.exe HLSFETCH_WINE=$wine \
    build/hlsfetch_wine_tests --gtest_brief=1
  scripts/windows/zip_test.sh build-win/hlsfetch-*-win64.zip
  unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
  end "windows tests"
fi
