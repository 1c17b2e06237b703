#!/usr/bin/env bash
# Runs the host tool on a scratch folder, shakes hands with it over
# loopback, then checks that SIGTERM stops it cleanly. Bounded throughout.
set -euo pipefail
tool=$1
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root"
# Usage errors and library errors give a non-zero exit.
if "$tool" >/dev/null 2>&1; then echo "no roots accepted"; exit 1; fi
if "$tool" --addr 0.0.0.0 "$work/root" 2>"$work/err"; then echo "0.0.0.0 accepted"; exit 1; fi
grep -q 'error -1: bind_ip must be' "$work/err" || { cat "$work/err"; exit 1; }
if "$tool" --set nosuch=1 "$work/root" 2>"$work/err"; then echo "bad key accepted"; exit 1; fi
grep -q 'nosuch: error -1: unknown key' "$work/err" || { cat "$work/err"; exit 1; }
"$tool" --help | grep -q 'usage: dova3s-serve'

"$tool" --port 0 --set platform=smoke "$work/root" >"$work/out" 2>&1 &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "no listening line"; cat "$work/out"; exit 1; }
grep -q '"Platform":"smoke"' "$work/out"

# HandShake (big-endian), then End; read the length-prefixed reply.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '\x00\x00\x0c\xf8\x00\x00\x00\x00' >&3
reply=$(timeout 5 cat <&3 | tail -c +5)
exec 3<&-
[ "$reply" = '{"Version":3,"Platform":"smoke"}' ] || { echo "reply: $reply"; exit 1; }

kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
wait "$pid"
pid=
grep -q 'stopped listening' "$work/out" || { cat "$work/out"; exit 1; }
echo ok
