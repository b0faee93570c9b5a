#!/usr/bin/env bash
# Runs the integration tests of talvi-computer (ctest calls this with
# TALVI_COMPUTER_BINARY set): a virtual display of its own with openbox as the
# window manager, a private session bus with the AT-SPI bus on it, fresh XDG
# folders, Chinese as the desktop language, and the GTK test application
# (tests/support/testapp.py). Arguments go to unittest (e.g.
# test_helper.Screenshots), or to node's test runner when they name a
# .test.js file (the page tests, with the browser tests' harness).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

if [[ ${1:-} == --in-session ]]; then
  # Second stage, inside dbus-run-session: the accessibility bus (its
  # launcher also publishes the bus address on the root window) and the
  # window manager, then the tests.
  shift
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$TALVI_COMPUTER_SCRATCH/at-spi.log" 2>&1 &
  launcher=$!
  openbox --sm-disable >"$TALVI_COMPUTER_SCRATCH/openbox.log" 2>&1 &
  wm=$!
  ready=""
  for _ in $(seq 100); do
    if xprop -root AT_SPI_BUS 2>/dev/null | grep -q = &&
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
      ready=1
      break
    fi
    sleep 0.1
  done
  status=0
  if [[ -z $ready ]]; then
    echo "AT-SPI 总线或 openbox 没有启动（DISPLAY=$DISPLAY）：" >&2
    cat "$TALVI_COMPUTER_SCRATCH/xvfb.log" "$TALVI_COMPUTER_SCRATCH/at-spi.log" "$TALVI_COMPUTER_SCRATCH/openbox.log" >&2
    status=1
  elif [[ $1 == *.test.js ]]; then
    node --test --test-concurrency=1 --test-timeout=900000 "$@" || status=$?
  else
    /usr/bin/python3 -m unittest -v "$@" || status=$?
  fi
  kill "$wm" "$launcher" 2>/dev/null || true
  wait "$wm" "$launcher" 2>/dev/null || true
  exit "$status"
fi

for tool in Xvfb openbox xdotool xprop xwininfo import dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  if ! command -v "$tool" >/dev/null; then
    echo "没有找到 $tool，请先运行 scripts/install-deps.sh" >&2
    exit 1
  fi
done
if ! /usr/bin/python3 -c 'import gi; gi.require_version("Gtk", "3.0")' 2>/dev/null; then
  echo "没有找到 python3-gi 或 gir1.2-gtk-3.0，请先运行 scripts/install-deps.sh" >&2
  exit 1
fi
: "${TALVI_COMPUTER_BINARY:?TALVI_COMPUTER_BINARY 未设置}"
if [[ ${1:-} == *.test.js ]]; then
  if [[ ! -f ../e2e/node_modules/playwright-core/package.json ]]; then
    (cd ../e2e && npm ci --no-audit --no-fund --loglevel=error)
  fi
  if [[ ! -x /usr/bin/chromium ]]; then
    echo "没有找到 /usr/bin/chromium，请先运行 scripts/install-deps.sh" >&2
    exit 1
  fi
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvi-computer-run-XXXXXX")
xvfb_pid=""
cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Xvfb picks a display number nobody uses and writes it to fd 3. The screen
# is wide enough for a 2880-pixel window with its frame. Without -noreset the
# server would reset whenever its last client leaves, and take the AT-SPI
# bus address off the root window if the bus launcher was that client.
Xvfb -displayfd 3 -screen 0 3000x1200x24 -nolisten tcp -noreset 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $scratch/display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
display=$(tr -d '[:space:]' <"$scratch/display")
if [[ -z $display ]]; then
  echo "Xvfb 没有启动：" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi

# Fresh folders: the test application's desktop entries go to
# XDG_DATA_HOME/applications; no blinking caret or animation changes pixels
# between two screenshots.
mkdir -p "$scratch/data" "$scratch/config/gtk-3.0" "$scratch/cache" "$scratch/home" "$scratch/tmp"
mkdir -m 700 "$scratch/runtime"
printf '[Settings]\ngtk-enable-animations=false\ngtk-cursor-blink=false\n' >"$scratch/config/gtk-3.0/settings.ini"

# GIO reads the desktop language from LANGUAGE (then LC_ALL, LC_MESSAGES,
# LANG) without needing the locale to be generated; C.UTF-8 is always there.
export DISPLAY=":$display" HOME="$scratch/home" TMPDIR="$scratch/tmp" \
  XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" \
  XDG_RUNTIME_DIR="$scratch/runtime" LANG=C.UTF-8 LANGUAGE=zh_CN \
  TALVI_COMPUTER_SCRATCH="$scratch" PYTHONDONTWRITEBYTECODE=1 GDK_BACKEND=x11
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS NO_AT_BRIDGE GTK_MODULES LC_ALL LC_MESSAGES
if [[ $# -eq 0 ]]; then set -- test_helper test_input; fi
status=0
dbus-run-session -- "$here/run.sh" --in-session "$@" || status=$?
exit "$status"
