#!/usr/bin/env bash
# Installs what is missing, builds and starts talvi. Arguments go to talvi
# (for example: ./scripts/run.sh cli, ./scripts/run.sh --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVI_TESTS=OFF -DTALVI_BENCH=OFF >/dev/null
exec ./build/talvi "$@"
