#!/usr/bin/env bash
# Runs every registered test of a build folder. Tests that need a server start it themselves.
# Then builds and runs the libFuzzer targets for a bounded time (scripts/run-fuzz.sh); set
# KORVEL_SKIP_FUZZ=1 to leave them out. CTest's summary line is repeated at the very end.
set -euo pipefail
build=${1:-build-test}
root=$(cd "$(dirname "$0")/.." && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ctest_log="$build/ctest-output.log"
ctest_status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600) 2>&1 | tee "$ctest_log" ||
  ctest_status=$?

fuzz_status=0
if [ "${KORVEL_SKIP_FUZZ:-0}" != 1 ]; then
  bash "$root/scripts/run-fuzz.sh" "$build" || fuzz_status=$?
fi

grep -E '^[0-9]+% tests passed' "$ctest_log" | tail -n 1 || true
[ "$ctest_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ]
