#!/usr/bin/env bash
# The package tried as an operator would, on a booted Debian 12: a minimal tree made by
# debootstrap, booted by systemd-nspawn with systemd as its PID 1, the package installed in it by
# apt. The container shares this machine's network, so the development game server and the clients
# (demo-client, deploy-probe) run out here on loopback, against the ports of the shipped settings:
# the bridge on 127.0.0.1:8000, its admin listener on 127.0.0.1:9100, the game server on
# 127.0.0.1:3344.
#
# Each check is a row that prints its time or why it failed; every row runs whatever the ones
# before it found, so one run shows them all, and the run fails when any did.
#
# The tree is made once for the packages that go into it and kept under build-service/; each run
# boots a fresh copy of it. Needs root (debootstrap, systemd-nspawn, nsenter): it runs itself
# through sudo otherwise.
# TEST_SERVICE_BUILD names another build directory for the tools, TEST_SERVICE_DEB another .deb;
# TEST_SERVICE_VERBOSE=1 shows what each check saw under its row, not only under a failed one.
set -uo pipefail
cd "$(dirname "$0")/.."

run_start=$(date +%s%N)
build=${TEST_SERVICE_BUILD:-build}
deb=${TEST_SERVICE_DEB:-$(ls -1 "${PACKAGE_DIR:-build-package}"/halvane-bridge_*.deb 2>/dev/null | tail -1)}
cache=build-service
suite=bookworm
unit=halvane-bridge
defaults=/etc/default/halvane-bridge
bridge_port=8000
admin_port=9100
game_port=3344

if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "test-service: needs root (debootstrap, systemd-nspawn, nsenter)" >&2
    exit 2
  fi
  exec sudo TEST_SERVICE_BUILD="$build" TEST_SERVICE_DEB="$deb" \
    TEST_SERVICE_VERBOSE="${TEST_SERVICE_VERBOSE:-}" "$0" "$@"
fi
if [[ -z "$deb" || ! -f "$deb" ]]; then
  echo "test-service: no package: run make package first" >&2
  exit 2
fi
for tool in dev-game-server demo-client deploy-probe; do
  [[ -x "$build/$tool" ]] || { echo "test-service: no $build/$tool" >&2; exit 2; }
done

mkdir -p "$cache"
work=$(mktemp -d "$PWD/$cache/run.XXXXXX")
copy="$work/tree"
# Where the packages are handed in: the container mounts a /tmp of its own.
handed_in=/srv/packages
nspawn_pid=
leader=
game_pid=
pids=()

stop_container() {
  [[ -n "$nspawn_pid" ]] || return 0
  # On SIGTERM systemd-nspawn has the container's systemd shut down in order; SIGKILL if it hangs.
  kill -TERM "$nspawn_pid" 2>/dev/null
  for _ in $(seq 150); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$nspawn_pid" 2>/dev/null
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=
}
cleanup() {
  for p in "${pids[@]}" $game_pid; do kill "$p" 2>/dev/null; done
  stop_container
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- rows -------------------------------------------------------------------------------------

failures=()
problems=()
problem() { problems+=("$*"); }
detail_file="$work/detail"
# Lines shown under a failed row: what the bridge or a client said.
detail() { printf '%s\n' "$@" >>"$detail_file"; }

row() {  # NAME FUNCTION: runs the check and prints its row
  local name=$1 fn=$2 start ms
  printf '%-62s' "$name"
  problems=()
  : >"$detail_file"
  start=$(date +%s%N)
  "$fn"
  ms=$((($(date +%s%N) - start) / 1000000))
  if ((${#problems[@]} == 0)); then
    printf 'ok (%d.%01d s)\n' $((ms / 1000)) $((ms % 1000 / 100))
    [[ -n "${TEST_SERVICE_VERBOSE:-}" ]] && sed 's/^/    | /' "$detail_file"
  else
    local joined
    joined=$(printf '%s; ' "${problems[@]}")
    printf 'FAILED: %s (%d.%01d s)\n' "${joined%; }" $((ms / 1000)) $((ms % 1000 / 100))
    sed 's/^/    | /' "$detail_file"
    failures+=("$name")
  fi
}

summary() {
  local ms=$((($(date +%s%N) - run_start) / 1000000))
  echo
  if ((${#failures[@]} == 0)); then
    printf 'test-service: every check passed in %d.%01d s\n' $((ms / 1000)) $((ms % 1000 / 100))
    exit 0
  fi
  printf 'test-service: %d check(s) failed in %d.%01d s:\n' "${#failures[@]}" $((ms / 1000)) \
    $((ms % 1000 / 100))
  printf '  %s\n' "${failures[@]}"
  exit 1
}

# ---- the container ----------------------------------------------------------------------------

# A command in the container: its mounts, its processes, its systemd; the network is this
# machine's. A clean environment, as an operator's shell would have.
inside() {
  nsenter --target "$leader" --mount --uts --ipc --pid -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
prop() { inside systemctl show -p "$1" --value "$unit" 2>/dev/null; }
main_pid() { prop MainPID; }
journal_cursor() { inside journalctl -n 1 --show-cursor -q -o cat 2>/dev/null | sed -n 's/^-- cursor: //p'; }
# The unit's journal after CURSOR, message texts only.
journal_since() { inside journalctl -u "$unit" --no-pager -o cat ${1:+--after-cursor "$1"} 2>/dev/null; }
journal_tail() { inside journalctl -u "$unit" --no-pager -o cat -n "${1:-8}" 2>/dev/null; }

# Where apt of this machine gets Debian from: the mirror of its bookworm suite.
debian_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    uri=$(awk -v suite="$suite" '
      /^[[:space:]]*$/ { if (ok && uri != "") { print uri; exit } ok = 0; uri = ""; next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
      END { if (ok && uri != "") print uri }' "$f" | head -1)
    [[ -n "$uri" ]] && { echo "$uri"; return 0; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    uri=$(awk -v suite="$suite" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit } }' "$f")
    [[ -n "$uri" ]] && { echo "$uri"; return 0; }
  done
  return 1
}

# systemd, and what the package needs, so that apt installs the .deb inside without the network.
tree_packages() {
  { echo systemd; echo systemd-sysv
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g'
  } | grep -v '^$' | sort -u | paste -sd, -
}

tree=
make_tree() {
  local packages mirror key
  packages=$(tree_packages)
  mirror=$(debian_mirror) || { problem "no $suite mirror in this machine's apt sources"; return; }
  key=$(printf '%s %s minbase %s\n' "$suite" "$(dpkg --print-architecture)" "$packages" \
        | sha256sum | cut -c1-12)
  tree="$cache/tree-$key"
  [[ -d "$tree" ]] && return
  # A tree for other packages is of no further use.
  rm -rf "$cache"/tree-* "$cache"/partial-*
  local partial="$cache/partial-$key"
  if ! debootstrap --variant=minbase --include="$packages" "$suite" "$partial" "$mirror" \
       >"$work/debootstrap.log" 2>&1; then
    problem "debootstrap failed"
    detail "$(tail -5 "$work/debootstrap.log")"
    rm -rf "$partial"
    return
  fi
  # What the Debian installer writes and debootstrap does not: localhost in /etc/hosts.
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$partial/etc/hosts"
  printf 'debian-service-test\n' >"$partial/etc/hostname"
  mv "$partial" "$tree"
}

check_tree() {
  make_tree
  [[ -n "$tree" && -d "$tree" ]] || return
  cp -a "$tree" "$copy" || problem "copying the tree failed"
}

boot() {
  systemd-nspawn --register=no --keep-unit --boot -D "$copy" </dev/null >"$work/console.log" 2>&1 &
  nspawn_pid=$!
  local state=
  for _ in $(seq 300); do
    if [[ -z "$leader" ]]; then
      leader=$(pgrep -P "$nspawn_pid" | head -1)
    else
      state=$(inside systemctl is-system-running 2>/dev/null)
      [[ "$state" == running || "$state" == degraded ]] && break
    fi
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ "$state" != running && "$state" != degraded ]]; then
    problem "the container's systemd is not up (${state:-no state})"
    detail "$(tail -8 "$work/console.log")"
    return
  fi
  if [[ "$state" == degraded ]]; then
    detail "failed units: $(inside systemctl --failed --no-legend --plain | awk '{print $1}' | paste -sd' ')"
  fi
}

# ---- on this machine ---------------------------------------------------------------------------

port_open() { timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

# A GET on the admin listener: sets http_code (000 when nothing answered) and http_body.
http_code=
http_body=
http_get() {
  local reply
  reply=$(timeout 3 bash -c '
    exec 3<>/dev/tcp/127.0.0.1/'"$admin_port"' || exit 1
    printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n" "$0" "$1" >&3
    cat <&3' "$1" "$admin_port" 2>/dev/null | tr -d '\r')
  http_code=$(head -1 <<<"$reply" | awk '{print $2}')
  http_code=${http_code:-000}
  http_body=$(sed '1,/^$/d' <<<"$reply")
}

start_game_server() {
  "$build/dev-game-server" --listen "127.0.0.1:$game_port" >>"$work/game.log" 2>&1 &
  game_pid=$!
  for _ in $(seq 50); do port_open 127.0.0.1 "$game_port" && return 0; sleep 0.1; done
  return 1
}
stop_game_server() {
  [[ -n "$game_pid" ]] || return 0
  kill "$game_pid" 2>/dev/null
  wait "$game_pid" 2>/dev/null
  game_pid=
}

# A session through the bridge as in the README: the room's rules and the greeting come back.
demo_session() {  # NAME
  local out
  out=$(timeout 15 "$build/demo-client" --port "$bridge_port" --name "$1" --game 7 2>&1)
  if grep -q 'stoc_join_game' <<<"$out" && grep -qF "Welcome, $1!" <<<"$out"; then return 0; fi
  detail "demo-client: $(tail -2 <<<"$out" | paste -sd' ')"
  return 1
}

probe() { "$build/deploy-probe" "$@"; }
# deploy-probe in the background; its summary goes to FILE.
probe_bg() {  # FILE ARGS...
  local file=$1; shift
  "$build/deploy-probe" "$@" >"$file" 2>&1 &
  probe_pid=$!
  pids+=("$probe_pid")
}
probe_pid=
# Waits for a background probe; its summary line is in probe_line, its status returned.
probe_line=
probe_wait() {  # PID FILE
  wait "$1"
  local rc=$?
  probe_line=$(tail -1 "$2")
  return $rc
}

# ---- the package's settings in the container ----------------------------------------------------

shipped_defaults="$work/defaults.shipped"
set_flags() {  # SED-EXPRESSION on the BRIDGE_FLAGS line of the shipped file
  sed "/^BRIDGE_FLAGS=/ $1" "$shipped_defaults" >"$copy$defaults"
}
restore_defaults() { cp "$shipped_defaults" "$copy$defaults"; }
# Back to the shipped settings, running: what each check after a failed one starts from.
settle() {
  restore_defaults
  rm -rf "$copy/etc/systemd/system/$unit.service.d"
  inside systemctl daemon-reload
  inside systemctl reset-failed "$unit" 2>/dev/null
  inside systemctl restart "$unit" >/dev/null 2>&1
}
wait_active() {
  local state
  for _ in $(seq 50); do
    state=$(inside systemctl is-active "$unit")
    [[ "$state" == active ]] && return 0
    sleep 0.1
  done
  return 1
}

# ---- the checks ---------------------------------------------------------------------------------

check_boot() {
  boot
}

check_install() {
  mkdir -p "$copy$handed_in"
  cp "$deb" "$copy$handed_in/"
  local out
  if ! out=$(inside apt-get install -y -q "$handed_in/$(basename "$deb")" 2>&1); then
    problem "apt-get install failed"
    detail "$(tail -5 <<<"$out")"
    return
  fi
  cp "$copy$defaults" "$shipped_defaults" || problem "no $defaults"
}

check_start() {
  local enabled active
  enabled=$(inside systemctl is-enabled "$unit" 2>&1)
  active=$(inside systemctl is-active "$unit" 2>&1)
  [[ "$enabled" == enabled ]] || problem "after install the unit is $enabled, not enabled"
  [[ "$active" == active ]] || problem "after install the unit is $active, not active"
  local type
  type=$(prop Type)
  [[ "$type" == notify ]] || problem "Type=$type, not notify"
  # Ready means the port is bound: a connect right after `systemctl start` returns must succeed.
  local refused=0 tries=3
  for _ in $(seq "$tries"); do
    inside systemctl stop "$unit"
    if ! inside systemctl start "$unit" 2>"$work/start.err"; then
      problem "systemctl start failed"
      detail "$(cat "$work/start.err")" "$(journal_tail 6)"
      return
    fi
    port_open 127.0.0.1 "$bridge_port" || ((refused++))
  done
  ((refused == 0)) || problem "$refused of $tries connects right after systemctl start were refused"
  demo_session Operator || problem "no session through the unit"
  http_get /healthz
  [[ "$http_code" == 200 ]] || problem "/healthz answered $http_code"
  http_get /readyz
  [[ "$http_code" == 200 ]] || problem "/readyz answered $http_code ($http_body)"
  # The status line counts the sessions: one player on.
  probe_bg "$work/status-player.out" player --seconds 3 --name Status
  local status_line= counted=
  for _ in $(seq 20); do
    sleep 0.1
    status_line=$(inside systemctl status --no-pager "$unit" 2>/dev/null | sed -n 's/^ *Status: //p')
    if grep -Eq '(^|[^0-9])1 session|sessions?[:= ]+1([^0-9]|$)' <<<"$status_line"; then counted=1; break; fi
  done
  [[ -n "$counted" ]] || problem "systemctl status shows no STATUS line with 1 session (${status_line:-none})"
  detail "after install: $enabled, $active; Type=$type; Status: ${status_line:-none}"
  probe_wait "$probe_pid" "$work/status-player.out" || problem "the player failed: $probe_line"
}

check_readiness() {
  wait_active || settle
  stop_game_server
  local ready= reason=
  for _ in $(seq 50); do
    http_get /readyz
    if [[ "$http_code" == 503 ]]; then ready=503; reason=$http_body; break; fi
    sleep 0.1
  done
  [[ "$ready" == 503 ]] || problem "with the game server down /readyz answered $http_code, not 503, within 5 s"
  [[ -z "$ready" || -n "$reason" ]] || problem "/readyz's 503 gives no reason"
  [[ -n "$reason" ]] && detail "/readyz: 503 $reason"
  http_get /healthz
  [[ "$http_code" == 200 ]] || problem "with the game server down /healthz answered $http_code, not 200"
  start_game_server || { problem "the game server did not start again"; return; }
  for _ in $(seq 50); do http_get /readyz; [[ "$http_code" == 200 ]] && break; sleep 0.1; done
  [[ "$http_code" == 200 ]] || problem "with the game server back /readyz answered $http_code, not 200, within 5 s"
}

# A player and a dialler on while ACTION... runs, 2 s into their 7; then the same as a reload.
# Sets old_pid and new_pid.
old_pid=
new_pid=
hand_over() {  # WHAT ACTION...
  local what=$1; shift
  wait_active || settle
  old_pid=$(main_pid)
  new_pid=
  probe_bg "$work/player.out" player --seconds 7 --name Staying
  local player=$probe_pid
  probe_bg "$work/dialler.out" dialler --seconds 7 --max-handshake 1000
  local dialler=$probe_pid
  sleep 2
  local cursor
  cursor=$(journal_cursor)
  if ! "$@" >"$work/action.out" 2>&1; then
    problem "$what failed"
    detail "$(tail -4 "$work/action.out")" "$(journal_since "$cursor" | tail -8)"
  fi
  for _ in $(seq 50); do
    new_pid=$(main_pid)
    [[ "$new_pid" != "$old_pid" && "$new_pid" != 0 ]] && break
    sleep 0.1
  done
  [[ "$new_pid" != "$old_pid" && "$new_pid" != 0 ]] \
    || problem "the main PID is $new_pid, still $old_pid: no hand-over to a new process"
  detail "main PID $old_pid, then $new_pid"
  probe_wait "$player" "$work/player.out" || problem "the player did not play through: $probe_line"
  probe_wait "$dialler" "$work/dialler.out" || problem "the dialler saw failures: $probe_line"
  detail "$(cat "$work/player.out")" "$(cat "$work/dialler.out")"
  local active
  active=$(inside systemctl is-active "$unit")
  [[ "$active" == active ]] || problem "after the $what the unit is $active"
  # The old process drains: with its last player gone it exits.
  if [[ "$new_pid" != "$old_pid" ]]; then
    for _ in $(seq 50); do inside test -d "/proc/$old_pid" || break; sleep 0.1; done
    inside test -d "/proc/$old_pid" \
      && problem "the old process $old_pid is still there 5 s after its last player left"
  fi
}

check_reload() {
  hand_over "reload" inside systemctl reload "$unit"
}

check_upgrade() {
  local version new_version unpacked="$work/repack"
  version=$(dpkg-deb -f "$deb" Version)
  new_version="$version+deploy1"
  rm -rf "$unpacked"
  dpkg-deb -R "$deb" "$unpacked"
  sed -i "s/^Version: .*/Version: $new_version/" "$unpacked/DEBIAN/control"
  local new_deb="$copy$handed_in/halvane-bridge_${new_version}.deb"
  dpkg-deb -b "$unpacked" "$new_deb" >/dev/null || { problem "repacking failed"; return; }
  hand_over "upgrade" inside apt-get install -y -q "$handed_in/$(basename "$new_deb")"
  if [[ "$new_pid" != 0 && -n "$new_pid" ]]; then
    local exe
    exe=$(inside readlink "/proc/$new_pid/exe")
    [[ "$exe" != *"(deleted)"* ]] || problem "the main process runs $exe"
    detail "the new main process runs $exe"
  fi
  local installed
  installed=$(inside dpkg-query -W -f='${Version}' halvane-bridge 2>&1)
  [[ "$installed" == "$new_version" ]] || problem "dpkg says $installed, not $new_version"
  detail "installed: $installed"
}

# A restart with the flags edited by FLAGS-SED (none when empty) and ALLOWED_ORIGINS set to
# ORIGINS: refused with status 2 and one line naming WHAT, which is left in refused_line.
refused_line=
refused_start() {  # WHAT FLAGS-SED [ORIGINS]
  local what=$1 cursor
  if [[ -n "$2" ]]; then set_flags "$2"; else restore_defaults; fi
  [[ $# -ge 3 ]] && sed -i "s|^ALLOWED_ORIGINS=.*|ALLOWED_ORIGINS=\"$3\"|" "$copy$defaults"
  cursor=$(journal_cursor)
  if inside systemctl restart "$unit" >/dev/null 2>&1; then
    problem "$what: systemctl restart succeeded"
  fi
  local lines= journal
  for _ in $(seq 30); do
    journal=$(journal_since "$cursor")
    lines=$(grep -F -- "$what" <<<"$journal")
    grep -q 'status=2/' <<<"$journal" && [[ -n "$lines" ]] && break
    sleep 0.1
  done
  grep -q 'status=2/' <<<"$journal" \
    || problem "$what: no exit status 2 ($(grep -o 'status=[0-9A-Z/]*' <<<"$journal" | head -1))"
  local count
  count=$(grep -c . <<<"$lines")
  [[ -n "$lines" ]] || count=0
  ((count == 1)) || problem "$what: $count journal lines name it, not one"
  detail "$what: ${lines:-(none)}"
  refused_line=$lines
}

check_mistake() {
  wait_active || settle
  local old
  old=$(main_pid)
  # --drain-timeout without a unit: a reload must refuse it and leave the running bridge be.
  set_flags 's/--drain-timeout [^ "]*/--drain-timeout 60/'
  if inside systemctl reload "$unit" >/dev/null 2>&1; then
    problem "reload with --drain-timeout 60 succeeded"
  fi
  sleep 0.5
  local now active
  now=$(main_pid)
  active=$(inside systemctl is-active "$unit")
  [[ "$now" == "$old" && "$active" == active ]] \
    || problem "after the refused reload the unit is $active with main PID $now (was $old)"
  demo_session Unshaken || problem "no session through the old process after the refused reload"
  refused_start "drain-timeout" 's/--drain-timeout [^ "]*/--drain-timeout 60/'
  sleep 5
  local restarts
  restarts=$(prop NRestarts)
  [[ "$restarts" == 0 ]] || problem "NRestarts is $restarts 5 s after the refused start, not 0"

  refused_start "https://game.example/" "" "https://game.example/"
  grep -qi 'slash\|path\|without\|drop' <<<"$refused_line" || problem "the origin's line gives no hint"
  refused_start "max-sessions-per-ip" 's/"$/ --max-sessions-per-ip -1"/'
  settle
  wait_active || problem "with the file restored the unit did not start again"
}

check_log() {
  wait_active || settle
  local cursor journal
  cursor=$(journal_cursor)
  demo_session Logged || { problem "no session"; return; }
  demo_session Logged2 || { problem "no second session"; return; }
  local tags=
  for _ in $(seq 30); do
    journal=$(journal_since "$cursor")
    [[ $(grep -c 'session ended: client .*, cause ' <<<"$journal") -ge 2 ]] && break
    sleep 0.1
  done
  tags=$(grep -o '\[s[0-9]\+\]' <<<"$journal" | sort -u)
  local count
  count=$(grep -c . <<<"$tags")
  [[ -n "$tags" ]] || count=0
  if ((count != 2)); then
    problem "the two sessions' lines carry $count session tags, not 2"
  fi
  local t ends
  for t in $tags; do
    ends=$(grep -F -- "$t" <<<"$journal" | grep -c 'session ended: client .*, cause ')
    ((ends == 1)) || problem "$t has $ends end lines, not 1"
  done
  [[ $(grep -c 'session ended: client .*, cause ' <<<"$journal") -ge 1 ]] \
    || problem "no 'session ended: client ..., cause ...' line"
  detail "$(head -12 <<<"$journal")"
}

check_tls() {
  wait_active || settle
  local pem="$work/bridge.pem" key="$work/bridge.key"
  if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout "$key" \
       -out "$pem" -days 2 -subj /CN=localhost \
       -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -batch >/dev/null 2>&1; then
    problem "openssl could not make a certificate"
    return
  fi
  install -d -m 0755 "$copy/etc/ssl/certs"
  install -d -m 0710 "$copy/etc/ssl/private"
  install -m 0644 "$pem" "$copy/etc/ssl/certs/bridge.pem"
  install -m 0600 -o root -g root "$key" "$copy/etc/ssl/private/bridge.key"
  local dropin="$copy/etc/systemd/system/$unit.service.d"
  mkdir -p "$dropin"
  printf '%s\n' '[Service]' 'LoadCredential=tls-cert:/etc/ssl/certs/bridge.pem' \
    'LoadCredential=tls-key:/etc/ssl/private/bridge.key' >"$dropin/tls.conf"
  inside systemctl daemon-reload
  if ! inside systemctl restart "$unit" 2>"$work/restart.err"; then
    problem "restart with the credentials failed"
    detail "$(journal_tail 4)"
  elif ! probe player --seconds 0 --tls --ca "$pem" --name Secure >"$work/tls.out" 2>&1; then
    problem "no wss:// session: $(tail -1 "$work/tls.out")"
    detail "$(journal_tail 3)"
  fi
  rm -rf "$dropin" "$copy/etc/ssl/private/bridge.key" "$copy/etc/ssl/certs/bridge.pem"
  inside systemctl daemon-reload
  inside systemctl restart "$unit" >/dev/null 2>&1
}

check_localhost() {
  set_flags "s/--listen 127.0.0.1:$bridge_port/--listen localhost:$bridge_port/"
  if ! inside systemctl restart "$unit" 2>/dev/null; then
    problem "restart with --listen localhost:$bridge_port failed"
    detail "$(journal_tail 4)"
  else
    local host
    for host in 127.0.0.1 ::1; do
      probe player --seconds 0 --host "$host" --name Local >"$work/local.out" 2>&1 \
        || problem "$host: $(tail -1 "$work/local.out")"
    done
  fi
  settle
}

check_examples() {
  local f missing=()
  for f in halvane-bridge-tls.conf halvane-bridge-by-path.conf halvane-bridge-balanced.conf \
           halvane-bridge-resumable.conf halvane-bridge-websocket.conf; do
    [[ -f "$copy/usr/share/doc/halvane-bridge/examples/$f" ]] || missing+=("$f")
  done
  ((${#missing[@]} == 0)) || problem "not under /usr/share/doc/halvane-bridge/examples/: ${missing[*]}"
}

# The container's bridge processes, by PID: from the container's /proc, as ps is not in the tree.
bridge_processes() {
  inside sh -c 'grep -lx halvane-bridge /proc/[0-9]*/comm 2>/dev/null | cut -d/ -f3' | paste -sd' '
}

check_stop_purge() {
  # A 5-s drain in place of the shipped 60 s, so that the drain shows without waiting it out.
  set_flags 's/--drain-timeout [^ "]*/--drain-timeout 5s/'
  inside systemctl reset-failed "$unit" 2>/dev/null
  inside systemctl restart "$unit" >/dev/null 2>&1
  wait_active || { problem "the unit did not start with --drain-timeout 5s"; return; }
  probe_bg "$work/drained.out" player --seconds 30 --name Drained
  local player=$probe_pid
  sleep 1
  local start ms limit_us
  start=$(date +%s%N)
  inside systemctl stop "$unit" || problem "systemctl stop failed"
  ms=$((($(date +%s%N) - start) / 1000000))
  limit_us=$(prop TimeoutStopUSec)
  detail "stop took $ms ms (TimeoutStopSec $limit_us)"
  ((ms >= 4000)) || problem "the stop took $ms ms: no 5-s drain"
  ((ms < 30000)) || problem "the stop took $ms ms"
  probe_wait "$player" "$work/drained.out"
  grep -q 'with 1001' <<<"$probe_line" || problem "the drained player did not get 1001: $probe_line"
  detail "$probe_line"
  # A stop that outlasted TimeoutStopSec ends in SIGKILL and the result "timeout".
  local state result
  state=$(inside systemctl is-active "$unit")
  result=$(prop Result)
  [[ "$state" == inactive ]] || problem "after the stop the unit is $state, not inactive"
  [[ "$result" == success ]] || problem "the stop's result is $result"
  [[ -z "$(bridge_processes)" ]] || problem "a bridge process is left after the stop"

  inside systemctl start "$unit" || { problem "the unit did not start again"; return; }
  local out
  if ! out=$(inside apt-get purge -y -q halvane-bridge 2>&1); then
    problem "apt-get purge failed"
    detail "$(tail -4 <<<"$out")"
  fi
  sleep 0.5
  local left
  left=$(bridge_processes)
  [[ -z "$left" ]] || problem "bridge processes left after the purge: $left"
  local enabled
  enabled=$(inside systemctl is-enabled "$unit" 2>&1)
  [[ "$enabled" != enabled ]] || problem "the unit is still enabled"
  detail "after the purge: systemctl is-enabled says ${enabled:-nothing}"
  [[ ! -e "$copy$defaults" ]] || problem "$defaults is left"
  local links
  links=$(find "$copy/etc/systemd/system" -name "$unit*" 2>/dev/null | sed "s|^$copy||" | paste -sd' ')
  [[ -z "$links" ]] || problem "left under /etc/systemd/system: $links"
  if inside dpkg -s halvane-bridge >/dev/null 2>&1; then
    problem "dpkg -s: $(inside dpkg-query -W -f='${Status}' halvane-bridge)"
  fi
  local files
  files=$(inside dpkg -L halvane-bridge 2>/dev/null | grep -c .)
  ((files == 0)) || problem "dpkg -L lists $files paths"
}

# ---- the run ------------------------------------------------------------------------------------

echo "package: $(basename "$deb")"
for port in "$bridge_port" "$admin_port" "$game_port"; do
  if port_open 127.0.0.1 "$port"; then
    echo "test-service: something on this machine listens on 127.0.0.1:$port already" >&2
    exit 2
  fi
done

row "a Debian 12 tree with systemd (made once, copied)" check_tree
((${#failures[@]} == 0)) && row "boot: systemd as PID 1, running" check_boot
((${#failures[@]} == 0)) && row "apt-get install the package" check_install
if ((${#failures[@]} > 0)); then summary; fi
start_game_server || { echo "test-service: the development game server did not start" >&2; exit 1; }

row "start: enabled, active, ready when bound, a session" check_start
row "readiness: /readyz 503 without the game server" check_readiness
row "reload: a new process, players on, no refusal" check_reload
row "upgrade: the same through apt-get install" check_upgrade
row "a settings mistake: refused, once, in one line" check_mistake
row "the log: session ids and one end line each" check_log
row "wss:// with the key as a credential" check_tls
row "--listen localhost: IPv4 and IPv6" check_localhost
row "the nginx samples under the doc's examples" check_examples
row "stop drains; purge while running leaves nothing" check_stop_purge
summary
