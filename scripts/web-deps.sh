#!/usr/bin/env bash
# Installs the web page's npm packages into web/node_modules, exactly as web/package-lock.json
# pins them (npm ci), when they are missing or were installed from another lock file; otherwise
# it does nothing and needs no network. The page serves protobuf.js's browser build straight
# from there, and the browser test drives Chromium through playwright-core from there.
set -euo pipefail
cd "$(dirname "$0")/../web"

stamp=node_modules/.installed-from-lock
wanted=$(sha256sum package.json package-lock.json)
if [[ -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
  exit 0
fi

echo "installing the web page's npm packages (npm ci in web/)"
npm ci --no-audit --no-fund --loglevel=error
echo "$wanted" > "$stamp"
