#!/usr/bin/env bash
# The Node bridge's npm packages (bench/node-bridge/node_modules), as its package-lock.json pins
# them. Without node or npm it says so and leaves the load tool to skip the Node route.
set -euo pipefail
here="$(dirname "$0")"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "no node or npm on PATH: the load tool skips the Node bridge"
  exit 0
fi
exec "$here/../../scripts/npm-deps.sh" "$here" "the Node bridge's npm packages"
