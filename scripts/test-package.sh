#!/usr/bin/env bash
# Checks what `make install` and `make package` put on a machine:
#   - `make install` with PREFIX and DESTDIR stages the binary, the unit, the environment file
#     and the manual page where that prefix puts them, the unit naming them there;
#   - Debian's lintian finds no error in the package;
#   - the packaged unit passes `systemd-analyze verify` (its binary taken from the unpacked
#     package, since nothing is installed on this machine);
#   - the packaged binary, unpacked into a scratch directory, serves a session against the
#     development game server.
# Each check prints its time; the package's size is printed too.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

step_start=0
step() { step_start=$(date +%s%N); printf '%-52s' "$1"; }
done_step() {
  local ms=$((($(date +%s%N) - step_start) / 1000000))
  printf 'ok (%d.%01d s)\n' $((ms / 1000)) $((ms % 1000 / 100))
}
fail() { echo "FAILED: $*"; exit 1; }

wait_for_line() {  # FILE TEXT: waits up to 5 s for a line containing TEXT
  for _ in $(seq 100); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

step "make install PREFIX=/usr/local DESTDIR=..."
make --no-print-directory install PREFIX=/usr/local DESTDIR="$scratch/stage" >/dev/null
stage="$scratch/stage/usr/local"
for f in bin/halvane-bridge lib/systemd/system/halvane-bridge.service etc/default/halvane-bridge \
         share/man/man1/halvane-bridge.1.gz share/doc/halvane-bridge/copyright; do
  [[ -e "$stage/$f" ]] || fail "make install did not stage $f"
done
grep -q '^ExecStart=/usr/local/bin/halvane-bridge .*\$BRIDGE_FLAGS$' "$stage/lib/systemd/system/halvane-bridge.service" \
  || fail "the installed unit does not name /usr/local/bin/halvane-bridge"
grep -q '^EnvironmentFile=-/usr/local/etc/default/halvane-bridge$' "$stage/lib/systemd/system/halvane-bridge.service" \
  || fail "the installed unit does not name /usr/local/etc/default/halvane-bridge"
done_step

step "make package"
make --no-print-directory package >/dev/null
deb=$(ls -1 build-package/halvane-bridge_*.deb)
done_step
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

step "lintian: no errors"
lintian_out=$(lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true)
if grep -q '^E:' <<<"$lintian_out"; then echo; echo "$lintian_out"; fail "lintian reports errors"; fi
done_step
[[ -z "$lintian_out" ]] || echo "$lintian_out" | sed 's/^/  lintian: /'

step "unpacked: the files of the package"
root="$scratch/root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/halvane-bridge lib/systemd/system/halvane-bridge.service etc/default/halvane-bridge \
         usr/share/man/man1/halvane-bridge.1.gz usr/share/doc/halvane-bridge/copyright \
         usr/share/doc/halvane-bridge/changelog.Debian.gz \
         usr/share/doc/halvane-bridge/examples/halvane-bridge-tls.conf \
         usr/share/doc/halvane-bridge/examples/tls-credentials.conf; do
  [[ -e "$root/$f" ]] || fail "the package lacks $f"
done
control="$scratch/control"
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  [[ -x "$control/$script" ]] || fail "the package lacks its $script"
done
dpkg-deb -f "$deb" Depends | grep -q libssl3 || fail "the package does not depend on libssl3"
zcat "$root/usr/share/man/man1/halvane-bridge.1.gz" | grep -qF -- 'tls\-cert' \
  || fail "the manual page does not document --tls-cert"
done_step

step "systemd-analyze verify: the packaged unit"
sed "s|/usr/bin/halvane-bridge|$root/usr/bin/halvane-bridge|" \
  "$root/lib/systemd/system/halvane-bridge.service" >"$scratch/halvane-bridge.service"
verify_out=$(systemd-analyze verify --man=no "$scratch/halvane-bridge.service" 2>&1) \
  || { echo; echo "$verify_out"; fail "systemd-analyze verify"; }
[[ -z "$verify_out" ]] || { echo; echo "$verify_out"; fail "systemd-analyze verify complains"; }
done_step

step "the unpacked binary serves a session"
# Both listen on ports the system picks, and say which.
"$build/dev-game-server" --listen 127.0.0.1:0 >"$scratch/game.log" 2>&1 &
pids+=($!)
wait_for_line "$scratch/game.log" "listening on" || fail "the development game server did not start"
game_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/game.log" | head -1)
"$root/usr/bin/halvane-bridge" --listen 127.0.0.1:0 --game-server "127.0.0.1:$game_port" \
  2>"$scratch/bridge.log" &
pids+=($!)
wait_for_line "$scratch/bridge.log" "listening on 127.0.0.1:" \
  || { cat "$scratch/bridge.log"; fail "the bridge did not start"; }
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) (ws).*/\1/p' "$scratch/bridge.log" | head -1)
client_out=$(timeout 10 "$build/demo-client" --port "$port" --name Packaged --game 7 2>&1) \
  || { echo "$client_out"; cat "$scratch/bridge.log"; fail "the demo client failed"; }
grep -q 'stoc_join_game' <<<"$client_out" && grep -qF 'Welcome, Packaged!' <<<"$client_out" \
  || { echo "$client_out"; fail "the room rules and the greeting did not come back"; }
wait_for_line "$scratch/bridge.log" "Connection to 127.0.0.1:$game_port [tcp] succeeded!" \
  || { cat "$scratch/bridge.log"; fail "the bridge did not dial the game server"; }
"$root/usr/bin/halvane-bridge" --version | grep -qx '0.1.0' || fail "--version"
done_step
