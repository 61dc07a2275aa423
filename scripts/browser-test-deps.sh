#!/usr/bin/env bash
# Installs the browser tests' node packages (tests/browser) exactly as their lock
# file pins them, with `npm ci`, when node_modules is missing or older than the
# lock. The tests drive Debian's chromium: nothing here may download a browser.
set -euo pipefail
cd "$(dirname "$0")/../tests/browser"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "node and npm are missing: the browser tests need Node.js 20 or newer" >&2
  exit 1
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 20 ]; then
  echo "node $(node --version) is too old: the browser tests need Node.js 20 or newer" \
    "(Debian 12's nodejs package is 18; use the machine's own node)" >&2
  exit 1
fi

# npm writes node_modules/.package-lock.json at every install: it is as old as the install.
installed=node_modules/.package-lock.json
if [ -f "$installed" ] && [ ! package-lock.json -nt "$installed" ]; then
  exit 0
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund
