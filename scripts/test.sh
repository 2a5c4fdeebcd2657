#!/usr/bin/env bash
# Builds everything and runs every test: the transfer page's engine in
# WebAssembly first (the browser tests use it), then the default build,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

echo "== wasm: build"
cmake --preset wasm >/dev/null
cmake --build --preset wasm -j "$(nproc)"

for preset in default asan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  echo "== $preset: tests"
  ctest --preset "$preset"
done

if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzz"
  scripts/fuzz.sh
fi
