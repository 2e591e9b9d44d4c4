#!/usr/bin/env bash
# npm-deps.sh DIR WHAT: installs the npm packages of DIR into DIR/node_modules, exactly as its
# package-lock.json pins them (npm ci), when they are missing or were installed from another lock
# file; otherwise it does nothing and needs no network. WHAT names them in the one line it prints.
set -euo pipefail
cd "$1"

stamp=node_modules/.installed-from-lock
wanted=$(sha256sum package.json package-lock.json)
if [[ -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
  exit 0
fi

echo "installing $2 (npm ci in $1)"
npm ci --no-audit --no-fund --loglevel=error
echo "$wanted" > "$stamp"
