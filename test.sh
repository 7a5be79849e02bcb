#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three times: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build and a ThreadSanitizer build.
# The tests start their own X server, PulseAudio server and network namespaces, so this
# needs root (it asks for it through sudo when run as another user).
set -euo pipefail
cd "$(dirname "$0")"
if [ "$(id -u)" != 0 ]; then
  exec sudo --preserve-env=PATH "$0" "$@"
fi
bash scripts/install-deps.sh

jobs=$(nproc)
src=$(pwd)
export PLX_SOURCE_DIR="$src"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$src/tests/tsan.supp"

status=0
passed=0
failed=0
# Adds one ctest summary ("NN% tests passed, F tests failed out of T") to the totals.
count_results() {
  local line t f
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$1" | tail -1 || true)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
}
run_variant() {
  local dir=$1 sanitize=$2
  echo "=== build $dir (sanitizer: $sanitize) ==="
  cmake -S . -B "$dir" -G Ninja -DPLX_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== tests $dir ==="
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs") 2>&1 | tee "$dir/ctest.log"; then
    echo "tests FAILED in $dir"
    status=1
  fi
  count_results "$dir/ctest.log"
}

run_variant build none
run_variant build-asan asan
run_variant build-tsan tsan

# A short libFuzzer run of every fuzz target, on top of the corpus replays above.
if command -v clang++ >/dev/null; then
  echo "=== fuzz (clang, libFuzzer) ==="
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPLX_FUZZ=ON -DPLX_SANITIZE=asan >/dev/null
  cmake --build build-fuzz -j "$jobs" --target plx_fuzzers
  if [ -f build-fuzz/fuzzers.txt ]; then
    while read -r name corpus; do
      work=$(mktemp -d)
      cp -r "$corpus"/. "$work"/ 2>/dev/null || true
      echo "fuzzing $name for ${FUZZ_SECONDS:-30} s"
      if build-fuzz/tests/"$name" -max_total_time="${FUZZ_SECONDS:-30}" -print_final_stats=1 \
             "$work" >"build-fuzz/$name.log" 2>&1; then
        passed=$((passed + 1))
      else
        tail -50 "build-fuzz/$name.log"
        echo "fuzz target $name FAILED"
        failed=$((failed + 1))
        status=1
      fi
      rm -rf "$work"
    done < build-fuzz/fuzzers.txt
  fi
fi
echo "total: $passed passed, $failed failed"
exit $status
