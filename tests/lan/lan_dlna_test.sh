#!/usr/bin/env bash
# dova3s-web --dlna on the server's side of the two-host test network, seen
# from the player's side by a control point of the test's own: searches,
# descriptions, Browse and its paging, errors, hostile names, media and
# subtitles for TVs, the Host rule, events and their limits, --allow, the
# announcements at start and at Ctrl-C, a UUID that survives a restart.
# usage: lan_dlna_test.sh BUILD_DIR    (exit 77: cannot run here, with the reason)
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lan.sh"

if ! why=$(lan_can); then echo "SKIP: $why"; exit 77; fi
[ -x "$build/tools/dova3s-web" ] || { echo "SKIP: dova3s-web was not built"; exit 77; }
py=/usr/bin/python3
[ -x $py ] || { echo "SKIP: no /usr/bin/python3"; exit 77; }
command -v curl >/dev/null || { echo "SKIP: curl is not installed (scripts/install-deps)"; exit 77; }

fails=0
lan_up 1 || { echo "FAIL: the test network could not be made"; exit 1; }
net=${LAN_PLY_IP%.2}
alt_ip=$net.3 outside_ip=$net.4
ip -n "$LAN_PLY" addr add "$alt_ip/24" dev vp && ip -n "$LAN_PLY" addr add "$outside_ip/24" dev vp
ip -n "$LAN_SRV" route add 224.0.0.0/4 dev vs && ip -n "$LAN_PLY" route add 224.0.0.0/4 dev vp
# A second interface on the server's side: answers must still name the one
# the search came in on.
ip -n "$LAN_SRV" link add d0 type veth peer name d1 && ip -n "$LAN_SRV" addr add 10.254.7.1/24 dev d0 &&
  ip -n "$LAN_SRV" link set d0 up && ip -n "$LAN_SRV" link set d1 up

work="$LAN_DIR/t"
m="$work/share/Media"
mkdir -p "$m/Big" "$m/Names" "$m/Films"
for i in $(seq -w 1 2000); do : >"$m/Big/track $i.mp3"; done
long=x$(printf 'é%.0s' $(seq 1 125))  # 251 bytes: with .mp3 the longest name a file may have
for n in 'Tom & Jerry.mp3' '<b>bold<i>.mp3' "it's \"quoted\".mp3" 'Grüße aus 東京.mp3' \
  "$long.mp3" ; do
  head -c 3000 /dev/urandom >"$m/Names/$n"
done
head -c 300000 /dev/urandom >"$m/Films/Film.mp4"
printf '1\r\n00:00:01,000 --> 00:00:04,000\r\nHello from the film\r\n' >"$m/Films/Film.srt"
head -c 1000 /dev/urandom >"$m/Films/Other.mp4"
head -c 1000 /dev/urandom >"$m/Films/still.jpg"

ip netns exec "$LAN_SRV" "$build/tools/dova3s-serve" --grace 0 --addr "$LAN_SRV_IP" --port 8766 \
  "$m" >"$work/serve.log" 2>&1 &
for _ in $(seq 1 50); do grep -q listening "$work/serve.log" && break; sleep 0.1; done
grep -q listening "$work/serve.log" || { echo "FAIL: the server did not start"; cat "$work/serve.log"; exit 1; }

if ip netns exec "$LAN_SRV" "$build/tools/dova3s-web" --dlna --listen 127.0.0.1:8767 "$LAN_SRV_IP" \
  >/dev/null 2>"$work/refused.err"; then
  echo "FAIL: --dlna on loopback started"; fails=$((fails + 1))
else
  check "the refusal says why" grep -q "no TV can reach" "$work/refused.err"
fi

export PYTHONDONTWRITEBYTECODE=1
# The announcements: a watcher in the player's namespace from before the
# start until after Ctrl-C.
ip netns exec "$LAN_PLY" $py "$here/dlna_control_point.py" watch "$work/notify.log" 150 "$LAN_PLY_IP" &
watch_pid=$!
sleep 0.5
start_web() {
  ip netns exec "$LAN_SRV" "$build/tools/dova3s-web" --listen 0.0.0.0:8767 --dlna \
    --dlna-name 'Test room & <Co> "1"' --allow "$LAN_PLY_IP,$alt_ip" "$LAN_SRV_IP" \
    >"$work/web.out" 2>"$work/web.err" &
  web_pid=$!
  for _ in $(seq 1 50); do grep -q "open http" "$work/web.out" && break; sleep 0.1; done
  grep -q "open http" "$work/web.out" || { echo "FAIL: the gateway did not start"; cat "$work/web.err"; exit 1; }
}
start_web
trap 'kill $web_pid $watch_pid 2>/dev/null; lan_down' EXIT

ip netns exec "$LAN_PLY" $py "$here/dlna_control_point.py" check "$LAN_SRV_IP" "$LAN_PLY_IP" \
  "$alt_ip" "$outside_ip" "$m" || fails=$((fails + 1))

udn() { ip netns exec "$LAN_PLY" curl -sf "http://$LAN_SRV_IP:8767/dlna/device.xml" | grep -o 'uuid:[0-9a-f-]*'; }
udn1=$(udn)
kill -INT $web_pid
wait $web_pid
rc=$?
check "Ctrl-C ends the gateway with 130" [ $rc = 130 ]
sleep 0.5
loc="http://$LAN_SRV_IP:8767/dlna/device.xml"
check "ssdp:alive at start for the six types, with the address of the interface" \
  [ "$(grep -c "^ssdp:alive .* $loc\$" "$work/notify.log")" -ge 6 ]
check "no announcement names the other interface" bash -c "! grep -q 10.254.7.1 '$work/notify.log'"
check "ssdp:byebye at Ctrl-C for the six types" \
  [ "$(grep '^ssdp:byebye' "$work/notify.log" | sort -u | wc -l)" = 6 ]
start_web
check "the same UUID after a restart" [ -n "$udn1" ] && [ "$(udn)" = "$udn1" ]
kill -TERM $web_pid
wait $web_pid
sleep 0.5
kill $watch_pid 2>/dev/null
wait $watch_pid 2>/dev/null
check "SIGTERM says byebye too" [ "$(grep -c '^ssdp:byebye' "$work/notify.log")" -ge 12 ]

[ $fails = 0 ] && echo "all passed" || echo "$fails failed"
[ $fails = 0 ]
