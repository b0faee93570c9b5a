#!/usr/bin/env bash
# Builds an optimised copy, runs every benchmark under bench/ and ends with one
# table of the figures: value, reference measured in the same run, ratio,
# goal and whether it holds. bench_crash_safety takes the number of kills as
# CRASH_KILLS (default 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [[ ! -f build-release/build.ninja ]]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
benches=(bench_list_sessions bench_stream_step bench_prepare_messages bench_search_files bench_chat_stream
         bench_server_load bench_mcp bench_mcp_browser bench_cli_stream bench_crash_safety bench_bridge
         bench_update_download)
# The window against Chromium: only where talvi-desktop is built (GTK 3 and
# WebKitGTK 4.1 found).
if ninja -C build-release -t targets all 2>/dev/null | grep -q '^bench_desktop:'; then
  benches+=(bench_desktop)
fi
# talvi-computer against a C AT-SPI walk and ImageMagick's import: only where
# the helper is built (its libraries found).
if ninja -C build-release -t targets all 2>/dev/null | grep -q '^bench_computer:'; then
  benches+=(bench_computer)
fi
cmake --build build-release --target "${benches[@]}" -- -j"$(nproc)"
status=0
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for bench in "${benches[@]}"; do
  echo "== $bench"
  args=()
  [[ $bench == bench_crash_safety ]] && args=("${CRASH_KILLS:-1000}")
  if ! "build-release/bench/$bench" "${args[@]}" | tee >(grep '^@row|' >>"$rows") | grep -v '^@row|'; then
    status=1
  fi
done
sleep 0.2  # let the last tee'd rows land
echo
echo "== summary"
{
  echo "figure|value|reference|ratio|goal|holds"
  cut -d'|' -f2- "$rows"
} | column -t -s'|'
exit $status
