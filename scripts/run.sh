#!/usr/bin/env bash
# Builds what it runs (the library, its resource package and the console test program, not the
# tests and benchmarks) and runs the console test program (a simulated movement from start to end).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j"$(nproc)" --target QV_API_MinimalTest QV_API_ResourcePackage
exec build/QV_API_MinimalTest/QV_API_MinimalTest
