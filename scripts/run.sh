#!/usr/bin/env bash
# Builds the library and runs the console test program (a simulated movement from start to end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
exec build/QV_API_MinimalTest/QV_API_MinimalTest
