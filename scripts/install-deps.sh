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
  libarchive-dev
  # tests
  b3sum python3 curl procps iproute2 openssl ca-certificates bsdextrautils
  # real proxy servers the network tests route through
  tinyproxy microsocks
  # proxy nodes: Shadowsocks (AEAD methods), Trojan, and TLS in front of
  # tinyproxy as an HTTPS CONNECT proxy; python3-cryptography and b3sum make
  # the Shadowsocks 2022 fixture
  shadowsocks-libev trojan stunnel4 python3-cryptography
  # the reference that the search benchmark measures against
  ripgrep
  # the SSH server that the command-line agents' remote runs reach, started by
  # the tests themselves on a high port (never the system's service), and the
  # client that talvi runs
  openssh-server openssh-client
  # the browser that the web page's end-to-end tests drive, and a Chinese
  # font and an emoji font for their screenshots
  chromium fonts-wqy-microhei fonts-noto-color-emoji
  # talvi-desktop, the window and tray program of `talvi web`: GTK 3,
  # WebKitGTK 4.1, the tray icon library it loads at run time, and the SVG
  # loader that draws its icon
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev librsvg2-common
  # its tests: a virtual display, a system tray, input and window tools,
  # screenshots with text recognition (Chinese included), and a session bus
  xvfb trayer xdotool imagemagick tesseract-ocr tesseract-ocr-chi-sim x11-utils
  dbus-x11 at-spi2-core
  # the session bus that tests/desktop/run.sh starts (dbus-run-session), the
  # D-Bus client that reads and clicks the tray menu (gdbus), and the English
  # data for reading Latin text in screenshots
  dbus-daemon libglib2.0-bin tesseract-ocr-eng
  # talvi-computer, the helper that reads other applications' windows:
  # AT-SPI 2, X11 with its Composite, Damage, XFixes and XTest extensions,
  # pixman for scaling, PNG and JPEG encoding, Tesseract for text recognition
  libatspi2.0-dev libx11-dev libxcomposite-dev libxdamage-dev libxfixes-dev libxtst-dev
  libpixman-1-dev libpng-dev libturbojpeg0-dev libtesseract-dev
  # its tests: a window manager, and the GTK 3 test application in Python
  # with the AT-SPI bindings, for looking at its tree by hand
  openbox python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0
)

# The fuzzing compiler and its libFuzzer runtime: only scripts/fuzz.sh asks
# for them (install-deps.sh --fuzz); the tests do not need clang.
fuzz_packages=(clang-16 libclang-rt-16-dev)
if [[ ${1:-} == --fuzz ]]; then packages+=("${fuzz_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The tests' npm packages, each folder pinned by its package-lock.json: the
# browser tests' driver and a chat-completions stand-in written by others,
# @dwmkerr/mock-llm (tests/e2e), the real MCP servers that the MCP
# client's tests talk to (tests/mcp), the browser server among them, and the
# real command-line agents whose version checks and model lists the tests run
# (tests/cli_peers, about 800 MB).
install_npm_packages() {
  local tests dir
  tests="$(cd "$(dirname "$0")/.." && pwd)/tests"
  command -v npm >/dev/null || return 0
  if [[ ! -f "$tests/e2e/node_modules/playwright-core/package.json" ||
        ! -f "$tests/e2e/node_modules/@dwmkerr/mock-llm/package.json" ]]; then
    (cd "$tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  # Every pinned package must be there in its pinned version, so that a
  # checkout that adds or moves a pin installs even over an older copy.
  for dir in "$tests/mcp" "$tests/cli_peers"; do
    if ! node -e '
        const dir = process.argv[1];
        for (const [name, version] of Object.entries(require(dir + "/package.json").dependencies || {})) {
          let found = null;
          try { found = require(dir + "/node_modules/" + name + "/package.json").version; } catch (e) { /* missing */ }
          if (found !== version) process.exit(1);
        }' "$dir" 2>/dev/null; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done
}

if ((${#missing[@]} == 0)); then
  install_npm_packages
  exit 0
fi

sudo=()
if [[ $(id -u) != 0 ]]; then sudo=(sudo); fi

echo "安装依赖：${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The tests start their own sshd; the system's service must neither start
# with the install (a container without systemd would run it through its init
# script, on port 22) nor at boot. Debian's init script and unit both stay
# quiet while this file exists; /usr/sbin/sshd itself does not read it.
if [[ " ${missing[*]} " == *" openssh-server "* && ! -e /usr/sbin/sshd ]]; then
  "${sudo[@]}" mkdir -p /etc/ssh
  "${sudo[@]}" touch /etc/ssh/sshd_not_to_be_run
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_npm_packages
