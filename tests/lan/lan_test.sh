#!/usr/bin/env bash
# dova3s-get and dova3s-mount across the two-host test network: whole files
# and reads at random positions equal the server's bytes; a partition in the
# middle of a read fails the reader in time and both recover after the heal.
# usage: lan_test.sh BUILD_DIR    (exit 77: cannot run here, with the reason)
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lan.sh"

if ! why=$(lan_can); then echo "SKIP: $why"; exit 77; fi
[ -c /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "SKIP: no FUSE here"; exit 77; }
[ -x "$build/tools/dova3s-mount" ] || { echo "SKIP: dova3s-mount was not built"; exit 77; }

fails=0
# A wire slow enough that a partition lands in the middle of a read.
lan_up 1 0 20000000 || { echo "FAIL: the test network could not be made"; exit 1; }
work="$LAN_DIR/t"
mkdir -p "$work/share/Files" "$work/mnt" "$work/dl"
head -c $((40 << 20)) /dev/urandom >"$work/share/Files/big.bin"
head -c 777777 /dev/urandom >"$work/share/Files/small.bin"

ip netns exec "$LAN_SRV" "$build/tools/dova3s-serve" --grace 0 --addr "$LAN_SRV_IP" --port 8766 \
  "$work/share/Files" >"$work/serve.log" 2>&1 &
for _ in $(seq 1 50); do grep -q listening "$work/serve.log" && break; sleep 0.1; done
grep -q listening "$work/serve.log" || { echo "FAIL: the server did not start"; cat "$work/serve.log"; exit 1; }

export GET="$build/tools/dova3s-get" MOUNT="$build/tools/dova3s-mount" SRV="$LAN_SRV_IP" W="$work"
in_player() { ip netns exec "$LAN_PLY" bash -c "$1"; }

# ---- dova3s-get ----
for f in big.bin small.bin; do
  check "get $f whole" in_player "cd \$W/dl && \$GET -s \$SRV get Files/$f && cmp -s $f \$W/share/Files/$f"
done

# Cut by a partition, continued with -C after the heal.
check "get cut by a partition fails and -C continues it to equal bytes" in_player '
  cd $W/dl && rm -f big.bin big.bin.part
  $GET -s --timeout 2 $SRV get Files/big.bin 2>get.err & pid=$!
  for _ in $(seq 1 100); do [ -s big.bin.part ] && break; sleep 0.02; done
  sleep 0.3
  . '"$here"'/lan.sh; LAN_SRV_IP=$SRV LAN_PLY=; lan_partition
  wait $pid; rc=$?
  lan_heal
  [ $rc = 1 ] && [ -s big.bin.part ] && [ ! -e big.bin ] || { echo "exit $rc"; cat get.err; exit 1; }
  $GET -s --timeout 5 $SRV get Files/big.bin -C && cmp -s big.bin $W/share/Files/big.bin'

# ---- dova3s-mount: mounted and read in one shell inside the player ----
mount_script='
  set -u
  m=$W/mnt
  $MOUNT -o cache=1,timeout=2 $SRV $m || exit 1
  trap "fusermount3 -uz $m" EXIT
  src=$W/share/Files
  ok() { echo "ok: mount: $1"; }
  bad() { echo "FAIL: mount: $1"; fails=$((fails + 1)); }
  fails=0
  for f in big.bin small.bin; do
    if cmp -s $m/Files/$f $src/$f; then ok "$f whole (cat)"; else bad "$f whole (cat)"; fi
    if dd if=$m/Files/$f bs=1M status=none | cmp -s - $src/$f; then ok "$f whole (dd bs=1M)"; else bad "$f whole (dd bs=1M)"; fi
  done
  size=$(stat -c %s $src/big.bin)
  same=1
  for i in $(seq 1 40); do
    off=$(( (RANDOM * 32768 + RANDOM) % size )); n=$(( RANDOM * 8 + 1 ))
    a=$(dd if=$m/Files/big.bin iflag=skip_bytes,count_bytes skip=$off count=$n bs=64K status=none | md5sum)
    b=$(dd if=$src/big.bin iflag=skip_bytes,count_bytes skip=$off count=$n bs=64K status=none | md5sum)
    [ "$a" = "$b" ] || { same=0; echo "differs at $off (+$n)"; }
  done
  [ $same = 1 ] && ok "40 reads at random positions" || bad "40 reads at random positions"

  # A partition in the middle of a read: EIO within the time-out, and the
  # same open file and a new one read again after the heal.
  exec 5<$m/Files/big.bin
  dd bs=32K count=64 status=none <&5 >/dev/null
  dd bs=1M status=none <&5 >/dev/null 2>$W/dd.err & pid=$!
  sleep 0.3
  . '"$here"'/lan.sh; LAN_SRV_IP=$SRV LAN_PLY=; lan_partition
  t0=$(date +%s%N); wait $pid; rc=$?; t1=$(date +%s%N)
  lan_heal
  ms=$(( (t1 - t0) / 1000000 ))
  # Each wait for the server is bounded by the time-out, and a wait that
  # got part of a reply starts the next afresh: twice it, and a margin.
  if [ $rc != 0 ] && grep -q "Input/output error" $W/dd.err && [ $ms -le 5000 ]; then
    ok "a partition gives EIO after $ms ms (time-out 2 s)"
  else bad "a partition: dd exit $rc after $ms ms: $(cat $W/dd.err)"; fi
  pos=$(awk "/^pos:/ {print \$2}" /proc/$$/fdinfo/5)
  a=$(dd bs=64K count=4 status=none <&5 | md5sum)
  b=$(dd if=$src/big.bin bs=64K count=4 iflag=skip_bytes skip=$pos status=none | md5sum)
  [ "$a" = "$b" ] && ok "the open file reads again after the heal" || bad "the open file after the heal"
  exec 5<&-
  cmp -s $m/Files/big.bin $src/big.bin && ok "a new open reads whole after the heal" || bad "a new open after the heal"
  exit $fails'
in_player "$mount_script"
rc=$?
fails=$((fails + rc))

[ $fails = 0 ] && echo "all passed" || echo "$fails failed"
[ $fails = 0 ]
