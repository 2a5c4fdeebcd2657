#!/usr/bin/env bash
# Builds razu and runs its built-in demo transfer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target razu >/dev/null
exec build/release/bin/razu demo "$@"
