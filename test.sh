#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite, each test in one build only
# (plus ThreadSanitizer for the concurrency tests):
#   build/       the normal build (all programs and benchmarks) with the tests the sanitizers
#                leave out: the libtorch engine, real encodes and whole flows, the page in Chromium
#   build/asan   AddressSanitizer + UBSan with every other test
#   build/tsan   ThreadSanitizer with the concurrency tests (label tsan) and what they need
#   build/win    the Windows client cross-built with mingw-w64, its tests (label windows) under Wine
#   build/fuzz   a short run of each fuzz target, when clang is installed
#   --package    then the Debian package (scripts/package-deb.sh: a Release build in
#                build/release, checked by its validators) installed into a fresh Debian 12,
#                used there as a user and purged (tests/package/install_test.sh)
# Debug information is line tables only (-g1): enough for every backtrace, and a fifth less
# compile time. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
package=0
case "${1:-}" in
  "") ;;
  --package) package=1 ;;
  *) echo "usage: ./test.sh [--package]" >&2; exit 2 ;;
esac
scripts/install-deps.sh
scripts/install-node-deps.sh
scripts/setup-resources.sh
jobs=$(nproc)

configure() {  # configure <dir> [cmake options]: the options are applied to an existing build too
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
            -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)

normal_tests=unsanitized
[ "${DUBLOOM_SKIP_SANITIZERS:-}" != 1 ] || normal_tests=all
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUBLOOM_TEST_SET=$normal_tests "${lines_only[@]}"
ninja -C build -j "$jobs"

status=0
run_tests() {  # run_tests <dir> [ctest options]
  local dir=$1; shift
  echo "== tests in $dir"
  scripts/with-session.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=1
}

# CTest already runs one test per CPU: a separation (or any OpenMP work) inside a test takes one
# thread unless the caller says otherwise, so that parallel tests do not each start a thread per
# core and crowd the machine many times over.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

run_tests build

if [ "${DUBLOOM_SKIP_SANITIZERS:-}" != 1 ]; then
  configure build/asan -DCMAKE_BUILD_TYPE=Debug -DDUBLOOM_SANITIZE=address -DDUBLOOM_WITH_TORCH=OFF -DDUBLOOM_BENCH=OFF \
    -DDUBLOOM_TEST_SET=sanitized "${lines_only[@]}"
  ninja -C build/asan -j "$jobs"
  run_tests build/asan

  configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DDUBLOOM_SANITIZE=thread -DDUBLOOM_WITH_TORCH=OFF -DDUBLOOM_BENCH=OFF -DDUBLOOM_WITH_GUI=OFF \
    -DDUBLOOM_TEST_SET=tsan "${lines_only[@]}"
  ninja -C build/tsan -j "$jobs" dubloom_tests
  run_tests build/tsan
fi

# The Windows build: cross-compiled with mingw-w64, its tests run under Wine in a prefix of the
# build's own (created on the first run; the console test has a second one). Their Wine
# servers stay up while the build's programs run (scripts/wine-run.sh) and are ended when
# this script ends, however it ends. Under Wine 8 a program now and then dies as it starts
# (status 1 within milliseconds, before any of its own code runs; a few starts in ten
# thousand, so about one run of the Windows tests in fifteen): a failed Windows test is run
# once more, and fails the run only when it fails again.
stop_wine() {
  for prefix in build/win/wine-prefix build/win/wine-prefix-console; do
    [ -d "$prefix" ] && WINEPREFIX="$PWD/$prefix" wineserver -k 2>/dev/null || true
  done
}
trap stop_wine EXIT
configure build/win -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release -DDUBLOOM_HOST_BUILD="$PWD/build" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
ninja -C build/win -j "$jobs"
echo "== tests in build/win (under Wine)"
ctest --test-dir build/win --output-on-failure -j "$jobs" -L windows --repeat until-pass:2 || status=1
stop_wine

# The fuzz targets, when clang is installed: a short run of each from its seed corpus (the
# corpus grown by the run stays in build/fuzz). A finding is written to build/fuzz/findings/
# and fails the run. DUBLOOM_FUZZ_SECONDS sets the time per target (0 skips the runs).
fuzz_seconds=${DUBLOOM_FUZZ_SECONDS:-20}
if command -v clang++ >/dev/null && [ "$fuzz_seconds" != 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDUBLOOM_FUZZ=ON -DDUBLOOM_WITH_TORCH=OFF -DDUBLOOM_WITH_GUI=OFF -DDUBLOOM_BENCH=OFF "${lines_only[@]}" >/dev/null
  ninja -C build/fuzz -j "$jobs" fuzz_targets
  mkdir -p build/fuzz/findings
  for target in fuzz/corpus/*/; do
    name=$(basename "$target")
    echo "== fuzz_$name for ${fuzz_seconds} s"
    mkdir -p "build/fuzz/corpus/$name"
    if ! build/fuzz/fuzz/"fuzz_$name" -max_total_time="$fuzz_seconds" -max_len=65536 -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$name-" "build/fuzz/corpus/$name" "$target" \
        2>"build/fuzz/fuzz_$name.log"; then
      tail -n 40 "build/fuzz/fuzz_$name.log"
      status=1
    fi
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "build/fuzz/fuzz_$name.log" || true
  done
fi

if [ "$package" = 1 ]; then
  echo "== the Debian package"
  if scripts/package-deb.sh; then
    tests/package/install_test.sh || status=1
  else
    status=1
  fi
fi
exit $status
