#!/usr/bin/env bash
# Installs every Debian package that building, testing and the test peers need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpcre2-dev
  librust-blake3-dev libgtest-dev libgmock-dev
  libedit-dev
  # tests
  b3sum python3 curl procps iproute2 openssl ca-certificates bsdextrautils
  # real proxy servers the network tests route through
  tinyproxy microsocks
  # the reference that the search benchmark measures against
  ripgrep
  # the browser that the web page's end-to-end tests drive, and a Chinese
  # font and an emoji font for their screenshots
  chromium fonts-wqy-microhei fonts-noto-color-emoji
)

# The fuzzing compiler and its libFuzzer runtime: only scripts/fuzz.sh asks
# for them (install-deps.sh --fuzz); the tests do not need clang.
fuzz_packages=(clang-16 libclang-rt-16-dev)
if [[ ${1:-} == --fuzz ]]; then packages+=("${fuzz_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The browser tests' npm packages, pinned by tests/e2e/package-lock.json.
install_e2e_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e"
  if [[ ! -f "$dir/node_modules/playwright-core/package.json" ]] && command -v npm >/dev/null; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

if ((${#missing[@]} == 0)); then
  install_e2e_packages
  exit 0
fi

sudo=()
if [[ $(id -u) != 0 ]]; then sudo=(sudo); fi

echo "安装依赖：${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_e2e_packages
