#!/usr/bin/env bash
# The web page's client module on its own under Node (web/test/client_test.mjs: its reconnect
# policy with a fake WebSocket and clock, and whether the committed TypeScript declarations are
# still what the schema makes; web/test/resume_test.mjs: its resuming of a lost session), then
# the page of web/ in headless Chromium against the bridge and the development game server of
# the build tree (web/test/browser_test.mjs), and the page resuming its session across a cut
# network (web/test/resume_browser_test.mjs), and the same behind Debian's nginx with two bridges
# and the sample site for resumable sessions (web/test/resume_nginx_browser_test.mjs): each check
# prints its time, each run ends with "N passed, N failed" and the script fails on any failed
# check. Screenshots land in the build tree (browser-room.png: the room's rules and its chat),
# each server's log in its browser-test/.
#
# Expects proxy, dev-game-server and dev-web-server built in BUILD_DIR (build by default), and
# Debian's chromium and nginx and a node installed (make test-browser sees to all three).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/web-deps.sh

export BUILD_DIR=${BUILD_DIR:-build}
export CHROMIUM=${CHROMIUM:-$(command -v chromium || true)}
[[ -n "$CHROMIUM" ]] || { echo "test-browser: no chromium on PATH (./scripts/install-deps.sh browser)"; exit 1; }
export NGINX=${NGINX:-$(PATH="$PATH:/usr/sbin" command -v nginx || true)}
[[ -n "$NGINX" ]] || { echo "test-browser: no nginx (./scripts/install-deps.sh browser)"; exit 1; }
for binary in proxy dev-game-server dev-web-server; do
  [[ -x "$BUILD_DIR/$binary" ]] || { echo "test-browser: $BUILD_DIR/$binary is not built"; exit 1; }
done

echo "node $(node --version), $("$CHROMIUM" --version 2>/dev/null | head -1), $("$NGINX" -v 2>&1)"
node --test web/test/client_test.mjs web/test/resume_test.mjs
status=0
node web/test/browser_test.mjs || status=1
node web/test/resume_browser_test.mjs || status=1
node web/test/resume_nginx_browser_test.mjs || status=1
exit $status
