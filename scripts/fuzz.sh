#!/usr/bin/env bash
# fuzz.sh [target|all] [seconds]: builds the libFuzzer targets of fuzz/ with
# clang 16 in build-fuzz and runs one target, or every target one after
# another, for `seconds` each (600 by default).
#
# Each target works on build-fuzz/corpus/<target>/, a working copy seeded from
# fuzz/corpus/<target>/ (the repository is never written); crashes, hangs and
# leaks go to build-fuzz/crashes/<target>/ and the whole log to
# build-fuzz/logs/<target>.log. The last lines are one per target: executions
# per second, cov and ft from libFuzzer's last status line, crashes found.
#
# Runs one fuzzing process at a time under nice, and builds with at most
# FUZZ_JOBS (2) compile jobs. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(http_request sse_stream tool_calls shell_words config_session body_text
  socks5_server socks5_client connect_reader ss_aead ss_2022 links)
target=${1:-all}
seconds=${2:-600}
if [[ $target == all ]]; then
  targets=("${all_targets[@]}")
elif [[ " ${all_targets[*]} " == *" $target "* ]]; then
  targets=("$target")
else
  echo "未知的模糊测试目标：$target（可选：${all_targets[*]} 或 all）" >&2
  exit 2
fi

if ! command -v clang++-16 >/dev/null || [[ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]]; then
  ./scripts/install-deps.sh --fuzz
fi

build=build-fuzz
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DTALVI_FUZZ=ON -DTALVI_TESTS=OFF -DTALVI_BENCH=OFF >/dev/null
fi
nice -n 10 cmake --build "$build" --target "${targets[@]/#/fuzz_}" -- -j"${FUZZ_JOBS:-2}"

# Stack traces with function names and lines, when any llvm-symbolizer is
# installed (the sanitizers do not find a versioned one on their own).
for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$symbolizer")}
    break
  fi
done
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

summary=()
for name in "${targets[@]}"; do
  corpus=$build/corpus/$name
  crashes=$build/crashes/$name
  log=$build/logs/$name.log
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  before=$(find "$crashes" -type f | wc -l)
  echo "▶ $name：${seconds} 秒（日志 $log）"
  status=0
  nice -n 10 "$build/fuzz/fuzz_$name" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  found=$(($(find "$crashes" -type f | wc -l) - before))
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  [[ -n $rate ]] || rate=$(sed -nE 's/.* exec\/s: ([0-9]+).*/\1/p' <<<"$last")
  if ((status != 0 && found == 0)); then
    echo "  $name 异常结束（退出码 $status），见 $log" >&2
  fi
  summary+=("$(printf '%-16s exec/s %-8s cov %-6s ft %-7s crashes %s' "$name" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$found")")
done

printf '%s\n' "${summary[@]}"
