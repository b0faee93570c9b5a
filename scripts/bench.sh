#!/usr/bin/env bash
# Builds an optimised copy and runs every benchmark under bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DTALVI_TESTS=OFF
for bench in build-release/bench/bench_*; do
  echo "== ${bench##*/}"
  "$bench"
done
