#!/usr/bin/env bash
# The web page's npm packages (web/node_modules), as web/package-lock.json pins them. The page
# serves protobuf.js's browser build straight from there, and the browser test drives Chromium
# through playwright-core from there.
set -euo pipefail
root="$(dirname "$0")/.."
exec "$root/scripts/npm-deps.sh" "$root/web" "the web page's npm packages"
