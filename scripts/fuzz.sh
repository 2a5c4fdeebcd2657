#!/usr/bin/env bash
# Builds the fuzz preset (clang-14, ASan + UBSan + libFuzzer) and runs every
# fuzz target for a bounded time, starting from its seed corpus.
# Fails on any crash, leak, hang, timeout or sanitizer report.
#   FUZZ_SECONDS  seconds per target (default 20)
#   FUZZ_TARGETS  names to run (default: every tests/fuzz/*_fuzz.cpp)
#   FUZZ_JOBS     compile jobs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/fuzz
seconds=${FUZZ_SECONDS:-20}

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a names <<<"$FUZZ_TARGETS"
else
  names=()
  for src in tests/fuzz/*_fuzz.cpp; do
    base=${src##*/}
    names+=("${base%_fuzz.cpp}")
  done
fi

cmake --preset fuzz >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-4}" --target "${names[@]/#/fuzz_}"

# UBSan stops at its first report instead of carrying on; leaks count.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1

failed=()
for name in "${names[@]}"; do
  work=$build/fuzz-run/$name
  rm -rf "$work/tmp"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  log=$work/log.txt
  printf '== fuzz_%s (%ss)\n' "$name" "$seconds"
  # New inputs go to the work corpus; the committed seeds are only read.
  # Paths are absolute: the channel targets change directory.
  # The target's scratch directory goes under $work/tmp, removed below
  # even when a crash skipped the target's own clean-up.
  if TMPDIR=$work/tmp "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -max_len=16384 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "$root/tests/fuzz/corpus/$name" >"$log" 2>&1 &&
      ! grep -q -E 'runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)' "$log"; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" | tr '\n' ' '
    echo
  else
    failed+=("$name")
    grep -E 'runtime error|ERROR:|invariant broken|SUMMARY|Test unit written' "$log" | head -20
    echo "   full log: $log"
  fi
  rm -rf "$work/tmp"
done

if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#names[@]} targets clean"
