#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a folder of their own and runs each for a bounded
# time. Fails when a target crashes or a sanitizer reports; prints one line per target and the
# end of the log of a target that failed.
#   scripts/run-fuzz.sh [build-folder] [target...]   FUZZ_SECONDS (default 10) per target;
#   every target tests/fuzz/CMakeLists.txt builds runs unless names are given.
#   FUZZ_SEED (default 1) fixes the mutation choices, so a CI run mostly retraces the inputs that
#   were tried before the change landed; FUZZ_SEED=0 draws a fresh seed for a search of one's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-test}" && pwd)/fuzz
seconds=${FUZZ_SECONDS:-10}
seed=${FUZZ_SEED:-1}
jobs=$(( $(nproc) < 3 ? $(nproc) : 3 ))

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_COMPILER=clang++ >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 ||
  { tail -n 40 "$build.build.log"; exit 1; }

# A small quarantine keeps the memory of a run low on small CI machines.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=64
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
shift || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for target in "$build"/fuzz_*; do
    [ -x "$target" ] && names+=("${target##*/fuzz_}")
  done
fi
for name in "${names[@]}"; do
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  log="$build/$name.log"
  seeds=()
  [ -d "$root/tests/fuzz/seeds/$name" ] && seeds=("$root/tests/fuzz/seeds/$name")
  # New inputs go to the build folder's corpus; the seeds in the source tree stay untouched.
  if "$build/fuzz_$name" -max_total_time="$seconds" -seed="$seed" -timeout=20 -rss_limit_mb=2048 \
       -max_len=2048 -print_final_stats=1 -artifact_prefix="$build/$name-" \
       "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo "fuzz $name: passed (${runs:-?} inputs in ${seconds}s)"
  else
    echo "fuzz $name: FAILED (log: $log)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
