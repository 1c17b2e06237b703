#!/usr/bin/env bash
# Servers found by name across the two-host test network: each host runs
# its own D-Bus system bus and avahi-daemon; dova3s-serve announces, discover
# lists, get, the gateway and the mount take the name, the mount finds a server that
# moved, servers of a name that is taken take others, names print as they
# paste and match in any case, the gateway keeps the address it found, a
# stopped server is withdrawn before it stops listening; without a daemon
# serving goes on and every tool says how to fix it.
# usage: names_test.sh BUILD_DIR    (exit 77: cannot run here, with the reason)
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lan.sh"

if ! why=$(lan_can); then echo "SKIP: $why"; exit 77; fi
for c in dbus-daemon avahi-daemon; do
  command -v $c >/dev/null || { echo "SKIP: $c is not installed (scripts/install-deps)"; exit 77; }
done
have_mount=1
[ -c /dev/fuse ] && command -v fusermount3 >/dev/null && [ -x "$build/tools/dova3s-mount" ] || have_mount=0

fails=0
LAN_OWN_TRAP=1
cleanup() { lan_names_down; lan_down; }
trap cleanup EXIT
trap 'exit 130' INT TERM
lan_up 1 || { echo "FAIL: the test network could not be made"; exit 1; }
work="$LAN_DIR/t"
mkdir -p "$work/share/Films" "$work/mnt"
head -c 300000 /dev/urandom >"$work/share/Films/clip.mkv"

export GET="$build/tools/dova3s-get" SERVE="$build/tools/dova3s-serve" W="$work"
export MOUNT="$build/tools/dova3s-mount"

# ---- no daemon: the server serves and says so; discover says why ----
nobus="unix:path=$LAN_DIR/no-bus"
DBUS_SYSTEM_BUS_ADDRESS=$nobus ip netns exec "$LAN_SRV" "$SERVE" --grace 0 --addr "$LAN_SRV_IP" \
  --port 8766 --name "Test Room" "$work/share/Films" >"$work/serve0.log" 2>&1 &
pid=$!
for _ in $(seq 1 50); do grep -q 'press Ctrl-C' "$work/serve0.log" && break; sleep 0.1; done
check "without a daemon the server says it is not announced, in one line" \
  test "$(grep -c 'not announced' "$work/serve0.log")" = 1
check "... and why" grep -q 'avahi-daemon is not reachable' "$work/serve0.log"
check "... and serves" ip netns exec "$LAN_PLY" "$GET" "$LAN_SRV_IP" ls
out=$(DBUS_SYSTEM_BUS_ADDRESS=$nobus ip netns exec "$LAN_PLY" "$GET" discover 2>&1); rc=$?
check "without a daemon discover exits 1 with its hint" \
  bash -c '[ "$1" = 1 ] && grep -q "is it installed and running" <<<"$2"' _ "$rc" "$out"
hint="systemctl status avahi-daemon"
out=$(DBUS_SYSTEM_BUS_ADDRESS=$nobus ip netns exec "$LAN_PLY" "$GET" "Test Room" ls 2>&1)
check "... and so does ls by name" grep -q "$hint.*address" <<<"$out"
if [ $have_mount = 1 ]; then
  out=$(DBUS_SYSTEM_BUS_ADDRESS=$nobus ip netns exec "$LAN_PLY" "$MOUNT" "Test Room" "$work/mnt" 2>&1)
  check "... and the mount" grep -q "$hint" <<<"$out"
fi
if [ -x "$build/tools/dova3s-web" ]; then
  out=$(DBUS_SYSTEM_BUS_ADDRESS=$nobus ip netns exec "$LAN_PLY" \
    timeout -s INT 3 "$build/tools/dova3s-web" --listen 127.0.0.1:0 "Test Room" 2>&1)
  check "... and the gateway, whose banner says the name is not found yet" bash -c \
    'grep -q "$1" <<<"$2" && grep -qF "serving \"Test Room\" (not found yet)" <<<"$2"' _ "$hint" "$out"
fi
kill -INT $pid; wait $pid
# Named to be found, on the loopback address: the addresses to use instead.
out=$(DBUS_SYSTEM_BUS_ADDRESS=$nobus ip netns exec "$LAN_SRV" timeout -s INT 2 "$SERVE" --grace 0 \
  --port 0 --name "Test Room" "$work/share/Films" 2>&1)
check "a name on the loopback address lists the LAN address for --addr" \
  grep -q -- "--addr one of: $LAN_SRV_IP (vs)" <<<"$out"

# ---- each host its own daemons ----
lan_names "$LAN_SRV" d3srv vs || { echo "SKIP: no name service in the namespace"; exit 77; }
srv_bus=$LAN_NAME_BUS
lan_names "$LAN_PLY" d3ply vp || { echo "SKIP: no name service in the namespace"; exit 77; }
export PLY_BUS=$LAN_NAME_BUS
ply_avahi=${LAN_NAME_PIDS##* }

serve() {  # serve LOG NAME ADDR PORT: a server in the background, $! its id
  DBUS_SYSTEM_BUS_ADDRESS=$srv_bus ip netns exec "$LAN_SRV" "$SERVE" --grace 0 --addr "$3" \
    --port "$4" --name "$2" "$work/share/Films" >"$work/$1" 2>&1 &
}
announced() {  # announced LOG: waits for the server's line (bounded)
  for _ in $(seq 1 100); do grep -q 'announced on the network as' "$work/$1" && return 0; sleep 0.1; done
  cat "$work/$1"; return 1
}
in_player() { DBUS_SYSTEM_BUS_ADDRESS=$PLY_BUS ip netns exec "$LAN_PLY" bash -c "$1"; }
discover() { in_player '$GET discover --timeout 3 '"${1:-}"; }

serve serve1.log "Test Room" "$LAN_SRV_IP" 8766
srv1=$!
check "the server announces \"Test Room\"" announced serve1.log
check "... and its try: line is by name, as a shell pastes it" \
  grep -qxF "try: $build/tools/dova3s-get 'Test Room' ls" "$work/serve1.log"

list=$(discover --json)
echo "discover: $list"
check "discover finds it with its address, port and TXT" python3 -c '
import json, sys
d = json.loads(sys.argv[1])["servers"]
r = [s for s in d if s["name"] == "Test Room"]
assert len(r) == 1, d
s = r[0]
assert (s["address"], s["port"], s["version"]) == (sys.argv[2], 8766, 3), s
assert s["platform"] == "velantix-c" and s["host"] == "d3srv.local", s
' "$list" "$LAN_SRV_IP"
check "discover lists one line for it, the name as a shell pastes it" bash -c \
  '[ "$(grep -c "$2" <<<"$1")" = 1 ]' _ "$(discover)" "^'Test Room' .*$LAN_SRV_IP:8766 .*v3 .*velantix-c"
# Its --timeout is the upper bound only: it ends once the network has answered.
check "discover ends when the network has answered, long before its --timeout" in_player \
  'timeout 20 $GET discover --timeout 60 | grep -q "Test Room"'

check "get by name lists what get by address lists" \
  test "$(in_player '$GET "Test Room" ls -l Films')" = "$(in_player '$GET '"$LAN_SRV_IP"' ls -l Films')"
check "get by name reads equal bytes" in_player \
  'cd $W && $GET -s "test room" get Films/clip.mkv -o by-name.mkv && cmp -s by-name.mkv share/Films/clip.mkv'

# In a player's shell: the gateway by name in its background, its URL in
# $url, ended with the shell.
start_web() {  # start_web LOG
  $WEB --listen 127.0.0.1:0 "Test Room" >"$W/$1" 2>&1 &
  w=$!
  trap "kill $w 2>/dev/null; wait $w 2>/dev/null" EXIT
  for _ in $(seq 1 50); do grep -q "in a browser" "$W/$1" && break; sleep 0.1; done
  url=$(sed -n "s/^open \(http[^ ]*\) in a browser$/\1/p" "$W/$1")
  [ -n "$url" ] || { cat "$W/$1"; return 1; }
}
if [ -x "$build/tools/dova3s-web" ] && command -v curl >/dev/null; then
  export WEB="$build/tools/dova3s-web"
  check "the gateway by name serves equal bytes" in_player "$(declare -f start_web)"'
    start_web web.log || exit 1
    curl -sf --max-time 20 -o $W/by-web.mkv "${url}media/Films/clip.mkv" &&
      cmp -s $W/by-web.mkv $W/share/Films/clip.mkv'
  check "the gateway's banner says where it found the name" \
    grep -qxF "dova3s-web: serving \"Test Room\" (found at $LAN_SRV_IP:8766)" "$work/web.log"
  # A player reads 404 as "file gone"; a server nobody announces is away.
  check "the gateway for a name nobody announces answers 502" in_player '
    $WEB --listen 127.0.0.1:0 "No Such Room" >$W/web-away.log 2>&1 &
    w=$!
    trap "kill $w 2>/dev/null; wait $w 2>/dev/null" EXIT
    for _ in $(seq 1 50); do grep -q "in a browser" $W/web-away.log && break; sleep 0.1; done
    url=$(sed -n "s/^open \(http[^ ]*\) in a browser$/\1/p" $W/web-away.log)
    [ -n "$url" ] || { cat $W/web-away.log; exit 1; }
    for p in api/roots media/Films/clip.mkv; do
      code=$(curl -s -o $W/away.json -w "%{http_code}" --max-time 20 "$url$p")
      [ "$code" = 502 ] || { echo "$p: $code $(cat $W/away.json)"; exit 1; }
    done'
else
  echo "skipped: the gateway by name (no dova3s-web or curl here)"
fi

# ---- the mount by name, and a server that moved ----
if [ $have_mount = 1 ]; then
  moved_ip="${LAN_SRV_IP%.*}.7"
  mac_s=$(ip -n "$LAN_SRV" -o link show vs | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  ip -n "$LAN_PLY" neigh replace "$moved_ip" lladdr "$mac_s" dev vp nud permanent
  # Mounted, read, then the server goes, comes back at another address
  # under the same name, and the same mount reads again.
  fifo="$work/step"; mkfifo "$fifo"
  in_player '
    m=$W/mnt
    $MOUNT -o cache=0,timeout=3 "Test Room" $m || exit 1
    trap "fusermount3 -uz $m" EXIT
    cmp -s $m/Films/clip.mkv $W/share/Films/clip.mkv && echo "ok: mount by name reads equal bytes" ||
      echo "FAIL: mount by name reads equal bytes"
    echo read >$W/step.done
    read -r _ <$W/step
    for i in $(seq 1 20); do cmp -s $m/Films/clip.mkv $W/share/Films/clip.mkv && break; sleep 0.5; done
    cmp -s $m/Films/clip.mkv $W/share/Films/clip.mkv &&
      echo "ok: the mount by name reads again after the server moved" ||
      echo "FAIL: the mount by name reads again after the server moved"
  ' >"$work/mount.log" 2>&1 &
  mpid=$!
  for _ in $(seq 1 200); do [ -e "$work/step.done" ] || ! kill -0 $mpid 2>/dev/null && break; sleep 0.1; done
  kill -INT $srv1; wait $srv1
  ip -n "$LAN_SRV" addr del "$LAN_SRV_IP/24" dev vs
  ip -n "$LAN_SRV" addr add "$moved_ip/24" dev vs
  serve serve2.log "Test Room" "$moved_ip" 8766
  srv1=$!
  check "the moved server announces the same name" announced serve2.log
  # Bounded: a mount script that ended early reads no more.
  timeout 10 bash -c 'echo go >"$1"' _ "$fifo"
  wait $mpid
  cat "$work/mount.log"
  grep -q '^FAIL' "$work/mount.log" && fails=$((fails + 1))
  grep -q '^ok: the mount by name reads again' "$work/mount.log" || fails=$((fails + 1))
  srv_ip=$moved_ip
else
  echo "skipped: the mount by name (no FUSE or no dova3s-mount here)"
  srv_ip=$LAN_SRV_IP
fi

# ---- servers of one name ----
# A second host takes the name that is taken on the network; a second
# server on the first host then finds both names taken, its own host's
# first.
DBUS_SYSTEM_BUS_ADDRESS=$PLY_BUS ip netns exec "$LAN_PLY" "$SERVE" --grace 0 --addr "$LAN_PLY_IP" \
  --port 8767 --name "Test Room" --set 'platform=den "tv" \ 2' "$work/share/Films" \
  >"$work/serve3.log" 2>&1 &
srv2=$!
took() {  # took LOG NAME: the server said it took NAME and is announced under it (bounded)
  for _ in $(seq 1 150); do
    grep -q "announced on the network as \"$2\"" "$work/$1" && grep -q "taking \"$2\" instead" "$work/$1" &&
      return 0
    sleep 0.1
  done
  cat "$work/$1"; return 1
}
check "a second host of the name prints the name it took" took serve3.log "Test Room #2"
serve serve4.log "Test Room" "$srv_ip" 8768
srv3=$!
check "a second server on one host takes the next name" took serve4.log "Test Room #3"
list=$(discover --json)
check "all three are listed" python3 -c '
import json, sys
d = {s["name"]: (s["address"], s["port"]) for s in json.loads(sys.argv[1])["servers"]}
want = {"Test Room": (sys.argv[2], 8766), "Test Room #2": (sys.argv[3], 8767),
        "Test Room #3": (sys.argv[2], 8768)}
assert d == want, d
' "$list" "$srv_ip" "$LAN_PLY_IP"
check "the TXT record has the platform text as set, not as the handshake escapes it" python3 -c '
import json, sys
d = {s["name"]: s["platform"] for s in json.loads(sys.argv[1])["servers"]}
assert d["Test Room #2"] == "den \"tv\" \\ 2", d
' "$list"
check "each name reaches its own server" in_player '$GET "Test Room #2" ls -v 2>&1 | grep -q "'"$LAN_PLY_IP"':8767"'

# ---- names as they paste, in any case ----
# Quotes, an emoji and a wide script; a "'" and a tab; letters whose case
# only Unicode knows.
odd1='Café "Ñoño" 🎬' odd2=$'It\'s\tTab' odd3='映画 ÜMLAUT'
serve serve5.log "$odd1" "$srv_ip" 8770; srv5=$!
serve serve6.log "$odd2" "$srv_ip" 8771; srv6=$!
serve serve7.log "$odd3" "$srv_ip" 8772; srv7=$!
for l in serve5.log serve6.log serve7.log; do check "odd name announced ($l)" announced $l; done
lines=$(discover | grep ':877[012] ')
echo "$lines"
# A line pasted into a shell: its first word.
pasted() { eval "set -- $1"; printf '%s' "$1"; }
reaches() {  # reaches NAME PORT: get by NAME connects to that port
  local out
  out=$(N=$1 in_player '$GET "$N" ls -v 2>&1')
  grep -q ":$2\b" <<<"$out" || { echo "not reached: $1 ($2): $out"; return 1; }
}
each_reaches() {  # every line's pasted name reaches the port the line lists
  local line n=0
  while IFS= read -r line; do
    eval "set -- $line"
    reaches "$1" "${3##*:}" || return 1
    n=$((n + 1))
  done <<<"$1"
  [ $n = 3 ]
}
check "each odd name pastes back and reaches its own server" each_reaches "$lines"
check "a name with quotes and an emoji pastes as printed" \
  test "$(pasted "$(grep ':8770 ' <<<"$lines")")" = "$odd1"
check "a tab shows as \\t, in quotes" test "$(pasted "$(grep ':8771 ' <<<"$lines")")" = "It's\tTab"
check "the columns line up by display width" python3 -c '
import sys, unicodedata
def width(s):
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in s)
cols = {width(l[:l.index(" d3srv.local")]) for l in sys.argv[1].splitlines()}
assert len(cols) == 1, (cols, sys.argv[1])
' "$lines"
json=$(discover --json)
raw=$(grep -o '"name":"It'"'"'s[^"]*Tab"' <<<"$json" | sed 's/^"name":"//; s/"$//')
check "the JSON name of the tab, as its text, reaches its server" reaches "$raw" 8771
any_case() { reaches 'café "ñoño" 🎬' 8770 && reaches '映画 ümlaut' 8772; }
check "case does not matter beyond ASCII" any_case
# Announced in another case only Unicode tells apart: the daemons keep both.
serve serve8.log 'CafÉ "ñoño" 🎬' "$srv_ip" 8773; srv8=$!
check "a name two servers announce in two cases is announced" announced serve8.log
out=$(N='CAFÉ "ÑOÑO" 🎬' in_player '$GET "$N" ls 2>&1')
check "... and a third case names both" grep -q "two servers announce themselves as.*8770.*8773\|two servers announce themselves as.*8773.*8770" <<<"$out"
for p in $srv8 $srv7 $srv6 $srv5; do kill -INT $p; wait $p; done

# ---- Ctrl-C withdraws, before the listener closes ----
for p in $srv3 $srv2 $srv1; do kill -INT $p; wait $p; done
list=$(discover --json); rc=$?
check "after Ctrl-C discover lists none and exits 1" python3 -c '
import json, sys
assert sys.argv[2] == "1" and json.loads(sys.argv[1])["servers"] == [], sys.argv
' "$list" "$rc"
for l in serve3.log serve4.log serve5.log; do
  check "the withdrawal is confirmed before the listener stops ($l)" bash -c \
    'w=$(grep -n "withdrawn from the network" "$1" | cut -d: -f1)
     s=$(grep -n "stopped listening on" "$1" | cut -d: -f1)
     [ -n "$w" ] && [ -n "$s" ] && [ "$w" -lt "$s" ]' _ "$work/$l"
done

# ---- the gateway keeps the address it found ----
# With the player's daemon gone, a look-up would fail: new connections
# (four ranges at once) go to the address found at the start.
if [ -n "${WEB:-}" ]; then
  serve serve9.log "Test Room" "$srv_ip" 8766; srv9=$!
  check "the server is back" announced serve9.log
  check "the gateway's new connections need no look-up" in_player "$(declare -f start_web)"'
    start_web web2.log || exit 1
    curl -sf --max-time 20 -r 0-99 -o /dev/null "${url}media/Films/clip.mkv" || exit 1
    kill '"$ply_avahi"'; sleep 0.5
    pids=
    for k in 1 2 3 4; do
      curl -sf --max-time 20 -r $((k * 1000))-$((k * 1000 + 99)) -o $W/range$k \
        "${url}media/Films/clip.mkv" &
      pids="$pids $!"
    done
    for p in $pids; do wait $p || exit 1; done
    for k in 1 2 3 4; do
      cmp -s $W/range$k <(tail -c +$((k * 1000 + 1)) $W/share/Films/clip.mkv | head -c 100) || exit 1
    done'
  kill -INT $srv9; wait $srv9
fi

[ $fails = 0 ] && echo "all passed" || echo "$fails failed"
[ $fails = 0 ]
