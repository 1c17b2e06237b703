#!/usr/bin/env bash
# dova3s-web across the two-host test network, in both places a player
# meets it: on the player's side (HTTP on its loopback) and beside the
# server (HTTP over the wire). Through each, curl with ranges and ffmpeg
# read the server's bytes; with the gateway on the player's side, a
# partition in the middle of a response cuts it (an error for the HTTP
# client, in time), and new requests play after the heal.
# usage: lan_web_test.sh BUILD_DIR    (exit 77: cannot run here, with the reason)
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lan.sh"

if ! why=$(lan_can); then echo "SKIP: $why"; exit 77; fi
[ -x "$build/tools/dova3s-web" ] || { echo "SKIP: dova3s-web was not built"; exit 77; }
for c in curl ffmpeg; do
  command -v $c >/dev/null || { echo "SKIP: $c is not installed (scripts/install-deps)"; exit 77; }
done

fails=0
# 4.4 ms round trip, and slow enough that a partition lands in a response.
lan_up 2 0 20000000 || { echo "FAIL: the test network could not be made"; exit 1; }
work="$LAN_DIR/t"
mkdir -p "$work/share/Files"
head -c $((40 << 20)) /dev/urandom >"$work/share/Files/big.bin"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=6:size=320x240:rate=25 \
  -c:v libx264 -g 25 -pix_fmt yuv420p "$work/share/Files/clip.mp4" ||
  ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=6:size=320x240:rate=25 \
    -c:v mpeg4 -g 25 "$work/share/Files/clip.mp4" || { echo "FAIL: no clip"; exit 1; }

ip netns exec "$LAN_SRV" "$build/tools/dova3s-serve" --grace 0 --addr "$LAN_SRV_IP" --port 8766 \
  "$work/share/Files" >"$work/serve.log" 2>&1 &
for _ in $(seq 1 50); do grep -q listening "$work/serve.log" && break; sleep 0.1; done
grep -q listening "$work/serve.log" || { echo "FAIL: the server did not start"; cat "$work/serve.log"; exit 1; }

# The gateway on the player's loopback, as a browser there would use it,
# and one beside the server, as a TV on the LAN would use it.
start_web() {  # start_web NETNS LISTEN NAME: the pid into web_NAME, the URL into url_NAME
  ip netns exec "$1" "$build/tools/dova3s-web" --timeout 2 --listen "$2" "$LAN_SRV_IP" \
    >"$work/web-$3.out" 2>"$work/web-$3.err" &
  printf -v "web_$3" '%s' $!
  for _ in $(seq 1 50); do grep -q "open http" "$work/web-$3.out" && break; sleep 0.1; done
  printf -v "url_$3" '%s' "$(grep -o 'http://[0-9.]*:[0-9]*' "$work/web-$3.out")"
}
start_web "$LAN_PLY" 127.0.0.1:0 ply
start_web "$LAN_SRV" "$LAN_SRV_IP:0" srv
trap 'kill $web_ply $web_srv 2>/dev/null; lan_down' EXIT
for w in ply srv; do
  u="url_$w"
  [ -n "${!u}" ] || { echo "FAIL: the gateway ($w) did not start"; cat "$work/web-$w.err"; exit 1; }
done

export W="$work"
in_player() { ip netns exec "$LAN_PLY" bash -c "$1"; }

for w in ply srv; do
  u="url_$w"
  export URL="${!u}/media/Files"
  where=$([ $w = ply ] && echo "on the player's side" || echo "beside the server")
  check "curl of the whole file, gateway $where" in_player 'curl -sf $URL/big.bin | cmp -s - $W/share/Files/big.bin'
  check "40 random ranges, gateway $where" in_player '
  src=$W/share/Files/big.bin; size=$(stat -c %s $src)
  for i in $(seq 1 40); do
    a=$(( (RANDOM * 32768 + RANDOM) % size )); n=$(( RANDOM * 8 + 1 ))
    b=$(( a + n - 1 < size ? a + n - 1 : size - 1 ))
    x=$(curl -sf -r $a-$b $URL/big.bin | md5sum)
    y=$(dd if=$src iflag=skip_bytes,count_bytes skip=$a count=$((b - a + 1)) bs=64K status=none | md5sum)
    [ "$x" = "$y" ] || { echo "differs at $a-$b"; exit 1; }
  done'
  # Dropped responses (each seek leaves one) and the next on the same
  # gateway: every body is the file's.
  check "ffmpeg with a seek: the frames of the file, gateway $where" in_player '
  f() { ffmpeg -nostdin -loglevel error -ss 3.2 -i "$1" -map 0:v -frames:v 30 -f framemd5 -; }
  [ "$(f $URL/clip.mp4)" = "$(f $W/share/Files/clip.mp4)" ] && [ -n "$(f $URL/clip.mp4)" ]'
done
export URL="$url_ply/media/Files"

# A partition during playback: the response is cut, curl says so within the
# gateway's time-out and a margin; after the heal a new request plays.
check "a partition cuts a response in time, and new requests play after the heal" in_player '
  . '"$here"'/lan.sh; LAN_SRV_IP='"$LAN_SRV_IP"' LAN_PLY=
  curl -s --limit-rate 4M -o $W/cut.bin $URL/big.bin 2>/dev/null & pid=$!
  for _ in $(seq 1 100); do [ -s $W/cut.bin ] && break; sleep 0.02; done
  sleep 0.5
  lan_partition
  t0=$(date +%s%N); wait $pid; rc=$?; t1=$(date +%s%N)
  lan_heal
  ms=$(( (t1 - t0) / 1000000 ))
  got=$(stat -c %s $W/cut.bin)
  echo "  curl exit $rc after $ms ms with $got bytes"
  [ $rc != 0 ] && [ $ms -le 15000 ] && [ $got -lt $((40 << 20)) ] || exit 1
  cmp -n $got $W/cut.bin $W/share/Files/big.bin || { echo "  the cut body differs"; exit 1; }
  curl -sf -r 1000-1999 $URL/big.bin | cmp -s - <(dd if=$W/share/Files/big.bin bs=1000 skip=1 count=1 status=none) &&
    curl -sf $URL/big.bin | cmp -s - $W/share/Files/big.bin'

kill -INT $web_ply
wait $web_ply
rc=$?
check "Ctrl-C ends the gateway with 130" [ $rc = 130 ]

[ $fails = 0 ] && echo "all passed" || echo "$fails failed"
[ $fails = 0 ]
