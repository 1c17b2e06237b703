#!/usr/bin/env bash
# VLC 3 finds dova3s-web --dlna across the two-host test network, browses
# into a folder and plays a clip (its log shows the stream opened and
# decoded). VLC refuses root: it runs as nobody.
# usage: lan_dlna_vlc_test.sh BUILD_DIR    (exit 77: cannot run here, with the reason)
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lan.sh"

if ! why=$(lan_can); then echo "SKIP: $why"; exit 77; fi
[ -x "$build/tools/dova3s-web" ] || { echo "SKIP: dova3s-web was not built"; exit 77; }
for c in cvlc ffmpeg setpriv; do
  command -v $c >/dev/null || { echo "SKIP: $c is not installed (scripts/install-deps: vlc-bin, ffmpeg)"; exit 77; }
done
ls /usr/lib/*/vlc/plugins/services_discovery/libupnp_plugin.so >/dev/null 2>&1 ||
  { echo "SKIP: VLC has no UPnP plugin (scripts/install-deps: vlc-plugin-base)"; exit 77; }
id nobody >/dev/null 2>&1 || { echo "SKIP: no user nobody to run VLC as"; exit 77; }

fails=0
lan_up 1 || { echo "FAIL: the test network could not be made"; exit 1; }
ip -n "$LAN_SRV" route add 224.0.0.0/4 dev vs && ip -n "$LAN_PLY" route add 224.0.0.0/4 dev vp
work="$LAN_DIR/t"
mkdir -p "$work/share/Media/Films" "$work/home"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=4:size=320x240:rate=25 \
  -c:v libx264 -pix_fmt yuv420p "$work/share/Media/Films/clip.mp4" ||
  ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=4:size=320x240:rate=25 \
    -c:v mpeg4 "$work/share/Media/Films/clip.mp4" || { echo "FAIL: no clip"; exit 1; }
# nobody reads its home and writes its log there.
chmod 755 "$LAN_DIR" "$work"
chown nobody "$work/home"

ip netns exec "$LAN_SRV" "$build/tools/dova3s-serve" --grace 0 --addr "$LAN_SRV_IP" --port 8766 \
  "$work/share/Media" >"$work/serve.log" 2>&1 &
for _ in $(seq 1 50); do grep -q listening "$work/serve.log" && break; sleep 0.1; done
ip netns exec "$LAN_SRV" "$build/tools/dova3s-web" -v --listen 0.0.0.0:8767 --dlna \
  --dlna-name "VLC's room" "$LAN_SRV_IP" >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
trap 'kill $web_pid 2>/dev/null; lan_down' EXIT
for _ in $(seq 1 50); do grep -q "open http" "$work/web.out" && break; sleep 0.1; done
grep -q "open http" "$work/web.out" || { echo "FAIL: the gateway did not start"; cat "$work/web.err"; exit 1; }
# The UPnP library VLC uses binds every address of its interface, and an
# IPv6 address still being checked for duplicates cannot be bound yet.
for _ in $(seq 1 50); do
  ip -n "$LAN_PLY" -6 addr show dev vp | grep -q tentative || break
  sleep 0.1
done

ip netns exec "$LAN_PLY" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HOME="$work/home" /usr/bin/python3 "$here/vlc_control_point.py" "VLC's room" Films clip.mp4 \
  "$work/home/vlc.log" -- cvlc -I rc --rc-fake-tty --services-discovery upnp --miface vp -vv \
  --vout dummy --aout dummy --no-video-title-show || fails=$((fails + 1))
if [ $fails != 0 ]; then
  echo "--- VLC's log (UPnP and decoding lines):"
  grep -E "upnp|decoder|http" "$work/home/vlc.log" | grep -v configured | tail -n 30
  echo "--- the gateway's log:"
  tail -n 20 "$work/web.err"
fi
check "the gateway served the clip to VLC" grep -q "GET /media/Media/Films/clip.mp4" "$work/web.err"

[ $fails = 0 ] && echo "all passed" || echo "$fails failed"
[ $fails = 0 ]
