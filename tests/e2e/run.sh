#!/usr/bin/env bash
# Runs the browser tests (ctest calls this with TALVI_BINARY,
# FAKE_MODEL_BINARY, FAKE_AGENT_BINARY and TALVI_NEXT_BINARY, the talvi that
# says 0.3.26 for the update tests, set). Installs the pinned npm packages
# when missing.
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
