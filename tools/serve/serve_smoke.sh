#!/usr/bin/env bash
# The host tool end to end: what it says and which status it gives for bad
# input, a HandShake and a long listing over loopback, and the graceful stop
# with a connection still open. Usage: serve_smoke.sh TOOL MANPAGE.
# Bounded throughout.
set -euo pipefail
tool=$1
man=$2
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/out" ] && cat "$work/out"; exit 1; }

mkdir -p "$work/one/Movies" "$work/two/Movies"
for i in $(seq 65); do mkdir -p "$work/many/r$i"; done
root=$work/one/Movies

# Lines of: status | arguments | text the output must hold (grep -F).
check_cases() {
  while IFS='|' read -r want args text; do
    set +e
    eval "\"$tool\" $args" >"$work/case" 2>&1 </dev/null
    got=$?
    set -e
    [ "$got" = "$want" ] || { cat "$work/case"; fail "$args: status $got, want $want"; }
    grep -qF -- "$text" "$work/case" || { cat "$work/case"; fail "$args: no '$text'"; }
    if grep -qE 'error -[0-9]|\(D12\)|bind_ip|start:' "$work/case"; then fail "$args: internal tag"; fi
  done
}
check_cases <<CASES
2||usage: dova3s-serve
2|--bogus $root|unknown option --bogus
2|--port 65536 $root|--port 65536: not a port number (0 to 65535)
2|--port 12ab $root|--port 12ab: not a port number
2|--port -1 $root|--port -1: not a port number
2|--grace soon $root|--grace soon: not a number of seconds
2|--set nosuch=1 $root|--set nosuch=1: unknown key
2|--set max_string=255 $root|--set max_string=255: out of range
2|--set platform $root|--set platform: wants KEY=VALUE
2|--allow 10.0.0.0/33 $root|--allow 10.0.0.0/33: allow_peers: bad item "10.0.0.0/33"
2|--set max_per_peer=0 $root|--set max_per_peer=0: out of range
2|--addr 0.0.0.0 $root|IPv4 addresses: 127.0.0.1 (lo)
2|--addr 224.0.0.1 $root|--addr 224.0.0.1: not the IPv4 address of one interface
2|$root $root|given twice
2|--name '' $root|--name "": wants 1 to 63 bytes
2|--name $(printf 'n%.0s' $(seq 64)) $root|wants 1 to 63 bytes
1|--addr 192.0.2.1 --port 8766 $root|cannot listen on 192.0.2.1:8766: the address is not one of this machine's
1|--addr 192.0.2.1 $root|cannot listen on 192.0.2.1:8766:
2|--addr no-such-host.invalid $root|--addr no-such-host.invalid: neither an IPv4 address nor a host name
1|$work/none|root $work/none: No such file or directory
1|$(for i in $(seq 65); do printf '%s ' "$work/many/r$i"; done)|root $work/many/r65: too many roots: this process has registered 64 different paths; a removed path can be added again
0|--version|dova3s-serve 1.0.0 (library 1.0.0)
0|--help|--grace SECONDS
0|--help|(default 8766
CASES

# Every long option of --help is in the man page.
for opt in $("$tool" --help | grep -oE -- '--[a-z]+' | sort -u); do
  grep -qF -- "${opt//-/\\-}" "$man" || fail "man page lacks $opt"
done

# Polls a command every 50 ms for at most 30 s: a loaded machine may be slow
# to start the tool, to deliver a signal or to write a line.
poll() {
  local end=$((SECONDS + 30))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}
running() { kill -0 "$pid" 2>/dev/null; }
stopped() { ! running; }
# The last line of the banner, written with the rest in one flush: once it is
# there, the listening line is whole.
banner_done() { grep -q '^press Ctrl-C to stop$' "$work/out" || stopped; }
start() {
  # Emptied first: the banner of the run before must not be read as this one's.
  : >"$work/out"
  "$tool" --port 0 "$@" >"$work/out" 2>&1 &
  pid=$!
  poll banner_done || fail "no banner"
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] || fail "no listening line"
}
# Waits for the tool to end and checks its status.
ended() {
  poll stopped || fail "still running"
  set +e
  wait "$pid"
  local rc=$?
  set -e
  pid=
  [ "$rc" = "$1" ] || fail "exit status $rc, want $1"
}
wait_line() { poll grep -q "$1" "$work/out" || fail "no line '$1'"; }
# Opens a connection and waits for one HandShake reply, so it is counted.
hold_connection() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '\x00\x00\x0c\xf8' >&3
  [ "$(timeout 30 head -c 4 <&3 | wc -c)" = 4 ] || fail "no HandShake reply"
}

# A folder whose listing is over the library's default max_string of 65536
# bytes and well under the widest, 1048576.
mkdir -p "$work/big/Many"
(cd "$work/big/Many" && for i in $(seq 700); do : >"film number $i of a long series.mkv"; done)

# A host name for the address, as the players take one; the banner names the
# command to try, with the player's tool beside this one.
start --addr localhost "$root"
grep -qxF "try: $(dirname "$tool")/dova3s-get 127.0.0.1:$port ls" "$work/out" || fail "try line"
# Loopback is no address to announce: one line says so, serving goes on.
[ "$(grep -c 'not announced on the network: 127.0.0.1 is a loopback address' "$work/out")" = 1 ] ||
  fail "the line on why it is not announced"
kill -TERM "$pid"
ended 0

# Renamed duplicates show under their new name.
start --no-announce --set platform=smoke "$work/one/Movies" "$work/two/Movies" "$work/big/Many"
! grep -q 'announced' "$work/out" || fail "--no-announce still says what it announced"
grep -qE '^  Movies +folder .*/one/Movies$' "$work/out" || fail "first root"
grep -qE '^  Movies~ +folder .*/two/Movies$' "$work/out" || fail "renamed duplicate"
grep -qx 'limits: 128 connections, 16 per peer; peers allowed: any' "$work/out" || fail "limits"
check_cases <<CASES
1|--port $port $root|cannot listen on 127.0.0.1:$port: Address already in use
CASES
# HandShake (big-endian), OpenFolder "Many", End; length-prefixed replies.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '\x00\x00\x0c\xf8\x00\x00\x00\x06\x00\x00\x00\x04Many\x00\x00\x00\x00' >&3
timeout 30 cat <&3 >"$work/reply"
exec 3<&-
be32() { od -An -tu1 -j "$1" -N 4 "$work/reply" | awk '{print (($1*256+$2)*256+$3)*256+$4}'; }
hs=$(be32 0)
[ "$(dd if="$work/reply" bs=1 skip=4 count="$hs" 2>/dev/null)" = '{"Version":3,"Platform":"smoke"}' ] ||
  fail "handshake reply"
listing=$(be32 $((4 + hs)))
[ "$listing" -gt 65536 ] || fail "listing of $listing bytes"
[ "$(stat -c %s "$work/reply")" = $((8 + hs + listing)) ] || fail "listing cut"
kill -TERM "$pid"
ended 0
grep -q 'terminated: stopped listening' "$work/out" || fail "stop line"

# A stop waits for an open connection, which then ends by itself.
start "$root"
hold_connection
kill -INT "$pid"
wait_line 'waiting up to 10 s for 1 open connection'
kill -0 "$pid" || fail "ended with a connection open"
printf '\x00\x00\x00\x00' >&3 # End
exec 3<&-
ended 0
grep -q 'all connections finished' "$work/out" || fail "finish line"

# A second Ctrl-C ends at once.
start --grace 600 "$root"
hold_connection
kill -INT "$pid"
wait_line 'waiting up to 600 s'
kill -INT "$pid"
ended 0
grep -q 'ending 1 open connection(s) now' "$work/out" || fail "second signal"
exec 3<&-

# The grace period runs out.
start --grace 0 "$root"
hold_connection
kill -TERM "$pid"
ended 0
grep -q 'grace period over: ending 1 open connection' "$work/out" || fail "grace over"
exec 3<&-

# A root's folder deleted while serving, then made again: the tool says so.
mkdir -p "$work/gone/Holiday"
start --no-announce "$root" "$work/gone/Holiday"
rmdir "$work/gone/Holiday"
wait_line "^root Holiday: $work/gone/Holiday is missing; players see an empty folder"
mkdir "$work/gone/Holiday"
wait_line "^root Holiday: $work/gone/Holiday is back$"
! grep -q "root Movies:" "$work/out" || fail "a root that stayed was reported"
kill -TERM "$pid"
ended 0

# A peer outside --allow is closed at once, without a reply.
start --allow 10.0.0.0/8 --set max_per_peer=4 "$root"
grep -qx 'limits: 128 connections, 4 per peer; peers allowed: 10.0.0.0/8' "$work/out" ||
  fail "limits with --allow"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '\x00\x00\x0c\xf8' >&3 2>/dev/null || true
[ "$(timeout 30 head -c 4 <&3 | wc -c)" = 0 ] || fail "a peer outside --allow was answered"
exec 3<&-
kill -TERM "$pid"
ended 0
echo ok
