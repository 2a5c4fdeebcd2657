#!/usr/bin/env bash
# Builds everything and runs every test: the transfer page's engine in
# WebAssembly, the default build with the browser tests against it, the
# same tests but those under AddressSanitizer and UndefinedBehaviorSanitizer,
# then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

echo "== wasm: build"
cmake --preset wasm >/dev/null
cmake --build --preset wasm -j "$(nproc)"

# build_and_test PRESET CONFIGURE_OPTION CTEST_OPTION (either may be "")
build_and_test() {
  echo "== $1: build"
  cmake --preset "$1" ${2:+"$2"} >/dev/null
  cmake --build --preset "$1" -j "$(nproc)"
  echo "== $1: tests"
  ctest --preset "$1" ${3:+"$3"}
}

build_and_test default -DRAZU_WASM_WEB_DIR="$PWD/build/wasm/web" ""
build_and_test asan "" --label-exclude=browser

if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzz"
  scripts/fuzz.sh
fi
