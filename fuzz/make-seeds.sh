#!/usr/bin/env bash
# Writes the seed inputs of each fuzz target into corpus/<target>/, one small file per worked
# example of the unit tests. The files are kept in the repository; run this again after changing
# an example here.
set -euo pipefail
mkdir -p "$(dirname "$0")/corpus"
cd "$(dirname "$0")/corpus"

# seed TARGET NAME HEX...: the bytes of the hex pairs (blanks between pairs are ignored).
seed() {
  local target=$1 name=$2
  shift 2
  local hex escaped
  hex=$(echo "$*" | tr -d ' ')
  escaped=$(echo "$hex" | sed 's/../\\x&/g')
  mkdir -p "$target"
  printf '%b' "$escaped" >"$target/$name"
}

# text TARGET NAME TEXT: the bytes of TEXT as they stand, with CRLF line ends for \r\n in it.
text() {
  mkdir -p "$1"
  printf '%b' "$3" >"$1/$2"
}

# repeat HEX N: HEX N times over.
repeat() {
  local out="" i
  for ((i = 0; i < $2; i++)); do out+="$1"; done
  echo "$out"
}

c2s=transform_c2s_fuzz
seed $c2s player-info-abc 0A 05 0A 03 61 62 63
seed $c2s player-info-empty 0A 00
seed $c2s join-game 12 04 08 01 10 02
seed $c2s join-game-empty 12 00
seed $c2s last-member-wins 0A 05 0A 03 61 62 63 12 04 08 01 10 02
seed $c2s member-merges 12 02 08 01 12 02 10 02
seed $c2s last-name-wins 0A 03 0A 01 7A 0A 05 0A 03 61 62 63
seed $c2s unknown-field 12 06 08 01 10 02 48 07
seed $c2s unknown-group 23 08 01 2B 2C 24 0A 05 0A 03 61 62 63
seed $c2s group-inside-join-game 12 06 08 01 10 02 1B 1C
seed $c2s end-group-alone 0C
seed $c2s unknown-envelope-field 22 00 0A 05 0A 03 61 62 63
seed $c2s members-switched 0A 00 12 00 1A 00 12 04 08 01 10 02
seed $c2s nul-in-name 0A 05 0A 03 61 00 62
seed $c2s negative-ten-byte-varints 12 1A 08 FF FF FF FF FF FF FF FF FF 01 \
  10 FE FF FF FF FF FF FF FF FF 01 1A 02 70 77
seed $c2s name-longer-than-field 0A 1C 0A 1A 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 \
  51 52 53 54 55 56 57 58 59 5A
seed $c2s non-ascii-name 0A 08 0A 06 C3 A9 F0 9F 98 80
seed $c2s pair-cut-at-field-end 0A 19 0A 17 "$(repeat 61 19)" F0 9F 98 80
seed $c2s update-deck 1A 04 0A 02 01 02
seed $c2s invalid-name 0A 03 0A 01 FF
seed $c2s surrogate-in-passwd 12 05 1A 03 ED A0 80
seed $c2s field-number-wraps 92 80 80 80 10 00
seed $c2s overflowing-varint 28 FF FF FF FF FF FF FF FF FF 02
seed $c2s packed-varint-cut 1A 05 0A 01 80 08 01
# Over 4 KiB, parsed off the thread's arena: a member set again and again, and members switched.
seed $c2s join-game-4800-bytes "$(repeat '120408011002' 800)"
seed $c2s members-switched-6000-bytes "$(repeat '0A050A03616263120408011002' 462)"

s2c=transform_s2c_fuzz
seed $s2c room-rules 12 00 12 01 00 00 00 00 00 05 00 01 2C 01 00 00 05 01 B4 00
seed $s2c room-rules-bytes-behind 15 00 12 01 00 00 00 00 00 05 00 01 2C 01 00 00 05 01 B4 00 \
  FF FF FF
seed $s2c room-rules-short 11 00 12 "$(repeat 00 16)"
seed $s2c room-rules-empty 01 00 12
seed $s2c lflist-negative 12 00 12 00 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00
seed $s2c chat 08 00 19 01 00 68 00 69 00 00 00
seed $s2c chat-empty 03 00 19 00 00
seed $s2c chat-surrogate-pair 09 00 19 03 00 3D D8 00 DE 00 00
seed $s2c chat-unpaired-surrogate 07 00 19 03 00 3D D8 00 00
seed $s2c chat-odd-length 06 00 19 01 00 61 00 62
seed $s2c chat-text-cut-by-length 05 00 19 01 00 68 00 69 00 00 00
seed $s2c chat-one-byte 02 00 19 01
seed $s2c zero-length 00 00 19 00 00
seed $s2c incomplete 05 00 19 01
seed $s2c unhandled-kind 01 00 07

# [stop][count of read sizes][read sizes][stream]
re=reassembler_fuzz
seed $re two-frames-one-read 00 00 01 00 19 02 00 12 AA 03
seed $re zero-length-sticks 00 01 03 01 00 19 03 00 19 01 00 00 00 19 01 00 19
seed $re short-frames-odd-reads 00 03 01 05 02 01 00 01 02 00 01 02 01 00 03 05 00 01 02 03 04 \
  05 03 00 01 02 03 01 00 01
seed $re caller-stops-second 02 02 02 07 01 00 19 03 00 19 01 00 02 00 19 AA
seed $re empty-reads 00 02 00 04 03 00 19 68 00 02 00 19
seed $re frame-over-keep-capacity 00 02 F0 10 01 04 19 "$(repeat 41 1024)"

hs=handshake_fuzz
good='Host: bridge.example:8000\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n'
text $hs valid "GET /any/path HTTP/1.1\r\n${good}\r\n"
text $hs tokens-among-others "GET / HTTP/1.1\r\nHost: bridge.example:8000\r\nConnection: keep-alive, UPGRADE\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
text $hs second-connection-header "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
text $hs listed-origin "GET / HTTP/1.1\r\n${good}Origin: http://allowed.example\r\n\r\n"
text $hs same-host-origin "GET / HTTP/1.1\r\n${good}Origin: https://BRIDGE.example:8000/game\r\n\r\n"
text $hs foreign-origin "GET / HTTP/1.1\r\n${good}Origin: http://elsewhere.example\r\n\r\n"
text $hs post "POST / HTTP/1.1\r\n${good}Content-Length: 3\r\n\r\nabc"
text $hs plain-request "GET / HTTP/1.1\r\nHost: bridge.example\r\n\r\n"
text $hs version-8 "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
text $hs blank-key "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key:   \r\n\r\n"
text $hs key-longer-than-nonce "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAAAA\r\n\r\n"
text $hs http10-no-host "GET / HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
text $hs chunked-body "GET / HTTP/1.1\r\n${good}Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
text $hs bytes-behind "GET / HTTP/1.1\r\n${good}\r\nxyz"

ph=proxy_header_fuzz
v2sig='0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A'
text $ph v1-tcp4 'PROXY TCP4 203.0.113.7 192.0.2.1 56324 443\r\nGET / HTTP/1.1\r\n'
text $ph v1-tcp6 'PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n'
text $ph v1-unknown 'PROXY UNKNOWN\r\n'
text $ph v1-unknown-ignored 'PROXY UNKNOWN ffff:: 1.2.3.4 5 6\r\n'
text $ph v1-leading-zero 'PROXY TCP4 010.0.0.1 10.0.0.2 1 2\r\n'
text $ph v1-bare-lf 'PROXY TCP4 10.0.0.1 10.0.0.2 1 2\n'
text $ph http-request 'GET / HTTP/1.1\r\nHost: h\r\n\r\n'
seed $ph v2-inet $v2sig 21 11 00 0C CB 00 71 07 C0 00 02 01 DC 04 01 BB 16 03 01
seed $ph v2-inet6 $v2sig 21 21 00 24 20 01 0D B8 "$(repeat 00 11)" 01 20 01 0D B8 \
  "$(repeat 00 11)" 02 00 01 FF FF
seed $ph v2-local $v2sig 20 00 00 00
seed $ph v2-unspec $v2sig 21 00 00 00
seed $ph v2-tlvs $v2sig 21 11 00 13 0A 00 00 01 0A 00 00 02 00 50 00 51 04 00 04 61 62 63 64
seed $ph v2-over-bound $v2sig 21 11 02 19
seed $ph v2-inet-short $v2sig 21 11 00 08 01 01 01 01 01 01 01 01
seed $ph tls-client-hello 16 03 01 02 00 01 00 01 FC 03 03
