#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the normal build, then
# AddressSanitizer + UBSan (everything but the libtorch engine) and ThreadSanitizer (the
# concurrency tests). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/install-node-deps.sh
scripts/setup-resources.sh
jobs=$(nproc)

configure() {  # configure <dir> [cmake options]
  local dir=$1; shift
  [ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j "$jobs"

status=0
run_tests() {  # run_tests <dir> [ctest options]
  local dir=$1; shift
  echo "== tests in $dir"
  scripts/with-session.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=1
}

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

run_tests build

if [ "${DUBLOOM_SKIP_SANITIZERS:-}" != 1 ]; then
  configure build/asan -DCMAKE_BUILD_TYPE=Debug -DDUBLOOM_SANITIZE=address -DDUBLOOM_WITH_TORCH=OFF -DDUBLOOM_BENCH=OFF
  ninja -C build/asan -j "$jobs"
  run_tests build/asan -LE 'torch|slow'

  configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DDUBLOOM_SANITIZE=thread -DDUBLOOM_WITH_TORCH=OFF -DDUBLOOM_BENCH=OFF -DDUBLOOM_WITH_GUI=OFF
  ninja -C build/tsan -j "$jobs"
  run_tests build/tsan -L 'tsan'
fi
exit $status
