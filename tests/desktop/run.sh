#!/usr/bin/env bash
# Runs the desktop tests of `talvi web` (ctest calls this with TALVI_BINARY,
# FAKE_MODEL_BINARY and TALVI_DESKTOP_BINARY set): a virtual display of its
# own, a private session bus, and a stand-in xdg-open that records what it
# was asked to open. Arguments go to unittest (e.g. test_desktop.Flags).
set -euo pipefail
cd "$(dirname "$0")"

for tool in Xvfb trayer xdotool xprop xwininfo import convert tesseract dbus-run-session gdbus; do
  if ! command -v "$tool" >/dev/null; then
    echo "没有找到 $tool，请先运行 scripts/install-deps.sh" >&2
    exit 1
  fi
done
: "${TALVI_BINARY:?TALVI_BINARY 未设置}" "${FAKE_MODEL_BINARY:?FAKE_MODEL_BINARY 未设置}"
: "${TALVI_DESKTOP_BINARY:?TALVI_DESKTOP_BINARY 未设置}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvi-desktop-run-XXXXXX")
xvfb_pid=""
cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Xvfb picks a display number nobody uses and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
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

# The stand-in browser: one line per call, in the file the test names.
mkdir "$scratch/bin"
cat >"$scratch/bin/xdg-open" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >>"${TALVI_TEST_OPENED:-/dev/null}"
EOF
chmod +x "$scratch/bin/xdg-open"

export DISPLAY=":$display" PATH="$scratch/bin:$PATH" PYTHONDONTWRITEBYTECODE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
if [[ $# -eq 0 ]]; then set -- test_desktop; fi
status=0
dbus-run-session -- /usr/bin/python3 -m unittest -v "$@" || status=$?
exit "$status"
