#!/usr/bin/env bash
# The Node bridge's own tests, for CTest: skipped (status 77) where its packages are not installed
# (deps.sh installs them, as make bench does) or there is no node.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v node >/dev/null || [[ ! -d node_modules/ws || ! -d node_modules/protobufjs ]]; then
  echo "no node, or the Node bridge's packages are not installed: skipped"
  exit 77
fi
exec node --test test/
