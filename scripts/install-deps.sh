#!/usr/bin/env bash
# Installs every Debian package that building, testing and the test peers need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpcre2-dev
  librust-blake3-dev libgtest-dev libgmock-dev
  # tests
  b3sum python3 curl procps iproute2 openssl ca-certificates
  # real proxy servers the network tests route through
  tinyproxy microsocks
  # the reference that the search benchmark measures against
  ripgrep
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) != 0 ]]; then sudo=(sudo); fi

echo "安装依赖：${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
