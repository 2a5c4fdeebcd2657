#!/usr/bin/env bash
# Builds the Debian package of razu: build/release/razu_VERSION_ARCH.deb.
# Install it with: apt install ./build/release/razu_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# The transfer page's engine, which the package installs beside the pages.
cmake --preset wasm >/dev/null
cmake --build --preset wasm -j "$(nproc)" >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target razu vavudeda vededevu razuplatform razu_man >/dev/null
cd build/release
rm -f razu_*.deb
cpack -G DEB >/dev/null
ls "$PWD"/razu_*.deb
