#!/usr/bin/env bash
# Runs the browser tests (ctest calls this with TALVI_BINARY and
# FAKE_MODEL_BINARY set). Installs the pinned npm packages when missing.
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -f node_modules/playwright-core/package.json || ! -f node_modules/@dwmkerr/mock-llm/package.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
if [[ ! -x /usr/bin/chromium ]]; then
  echo "没有找到 /usr/bin/chromium，请先运行 scripts/install-deps.sh" >&2
  exit 1
fi
# One file at a time: each test starts its own talvi, fake model and browser
# pages, and the machine may be small.
exec node --test --test-concurrency=1 --test-timeout=900000 "$@" ./*.test.js
