#!/usr/bin/env bash
# Builds an optimised copy and runs every benchmark under bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [[ ! -f build-release/build.ninja ]]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
benches=(bench_list_sessions bench_stream_step bench_prepare_messages bench_search_files bench_chat_stream)
cmake --build build-release --target "${benches[@]}" -- -j"$(nproc)"
status=0
for bench in "${benches[@]}"; do
  echo "== $bench"
  "build-release/bench/$bench" || status=1
done
exit $status
