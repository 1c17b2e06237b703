#!/usr/bin/env bash
# GUPnP's control point (through Debian's python3-gi) in the player's
# namespace finds dova3s-web --dlna on the server's side, browses every
# folder page by page, and reads every item's res with GUPnP-AV's parser.
# usage: lan_dlna_gupnp_test.sh BUILD_DIR    (exit 77: cannot run here, with the reason)
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lan.sh"

if ! why=$(lan_can); then echo "SKIP: $why"; exit 77; fi
[ -x "$build/tools/dova3s-web" ] || { echo "SKIP: dova3s-web was not built"; exit 77; }
py=/usr/bin/python3
[ -x $py ] || { echo "SKIP: no /usr/bin/python3"; exit 77; }
$py -c 'import gi; gi.require_version("GUPnP", "1.6"); gi.require_version("GUPnPAV", "1.0")' \
  2>/dev/null || { echo "SKIP: gir1.2-gupnp-1.6 and gir1.2-gupnp-av-1.0 are not installed (scripts/install-deps)"; exit 77; }

lan_up 1 || { echo "FAIL: the test network could not be made"; exit 1; }
ip -n "$LAN_SRV" route add 224.0.0.0/4 dev vs && ip -n "$LAN_PLY" route add 224.0.0.0/4 dev vp

m="$LAN_DIR/t/share/Media"
mkdir -p "$m/Big" "$m/Names" "$m/Films/Deeper"
for i in $(seq -w 1 500); do head -c $((10#$i)) /dev/zero >"$m/Big/track $i.mp3"; done
for n in 'Tom & Jerry.mp3' '<b>bold<i>.mp3' "it's \"quoted\".mp3" 'Grüße aus 東京.mp3'; do
  head -c 3000 /dev/urandom >"$m/Names/$n"
done
head -c 30000 /dev/urandom >"$m/Films/Film.mp4"
printf '1\r\n00:00:01,000 --> 00:00:04,000\r\nHello\r\n' >"$m/Films/Film.srt"
head -c 1000 /dev/urandom >"$m/Films/Deeper/still.jpg"

work="$LAN_DIR/t"
ip netns exec "$LAN_SRV" "$build/tools/dova3s-serve" --grace 0 --addr "$LAN_SRV_IP" --port 8766 \
  "$m" >"$work/serve.log" 2>&1 &
serve_pid=$!
for _ in $(seq 1 50); do grep -q listening "$work/serve.log" && break; sleep 0.1; done
ip netns exec "$LAN_SRV" "$build/tools/dova3s-web" --listen "$LAN_SRV_IP:8767" --dlna "$LAN_SRV_IP" \
  >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
trap 'kill $web_pid $serve_pid 2>/dev/null; lan_down' EXIT
for _ in $(seq 1 50); do grep -q "open http" "$work/web.out" && break; sleep 0.1; done
grep -q "open http" "$work/web.out" || { echo "FAIL: the gateway did not start"; cat "$work/web.err"; exit 1; }

PYTHONDONTWRITEBYTECODE=1 ip netns exec "$LAN_PLY" timeout 120 $py "$here/dlna_gupnp.py" vp \
  "$LAN_SRV_IP" "$m"
