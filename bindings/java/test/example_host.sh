#!/usr/bin/env bash
# The example host of docs/android.md: the page's copy is the shipped file,
# and the page's run commands, pasted as they stand into a folder holding
# the jar and the example, share that folder with dova3s-get under
# -Xcheck:jni. The folder holds 700 files, a listing longer than the
# library's default max_string. Bounded throughout.
# Usage: example_host.sh PAGE EXAMPLE JAR JAVA_BIN_DIR DOVA3S_GET
set -euo pipefail
page=$1
example=$2
jar=$3
javabin=$4
get=$5
top=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$top"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in out err; do [ -f "$top/$f" ] && cat "$top/$f"; done; exit 1; }

# The fenced block after the line "<!-- example: NAME -->".
block() {
  awk -v want="$1" '
    $0 == "<!-- example: " want " -->" { found = 1; next }
    found && /^```/ && !inside { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }
  ' "$page"
}
block Host.java >"$top/page-Host.java"
diff -u "$example" "$top/page-Host.java" || fail "the page's Host.java is not $example"
block run >"$top/run.sh"
[ -s "$top/run.sh" ] || fail "the page has no run block"

share=$top/Shared
mkdir -p "$share/Extras"
for i in $(seq -w 1 700); do : >"$share/Episode $i of a series with a long enough name.mkv"; done
head -c 5000 /dev/urandom >"$share/Extras/clip.mkv"
cp "$jar" "$example" "$share/"

mkfifo "$top/in"
(cd "$share" && PATH=$javabin:$PATH JDK_JAVA_OPTIONS=-Xcheck:jni \
  exec bash -euo pipefail "$top/run.sh" <"$top/in" >"$top/out" 2>"$top/err") &
pid=$!
exec 3>"$top/in"  # Enter is never pressed: closing this ends the host

port=
for _ in $(seq 600); do
  port=$(sed -n 's/^try: dova3s-get 127\.0\.0\.1:\([0-9]*\) ls$/\1/p' "$top/out")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the host ended"
  sleep 0.1
done
[ -n "$port" ] || fail "no try: line"
grep -qF '"Name":"Extras","FullName":"./Extras"' "$top/out" || fail "folders() lists no folders"

server=127.0.0.1:$port
"$get" "$server" ls >"$top/roots" || fail "ls"
grep -qE '^folder +Shared +Shared$' "$top/roots" || fail "roots: $(cat "$top/roots")"
"$get" "$server" ls Shared >"$top/listing" 2>&1 || fail "ls Shared: $(tail -3 "$top/listing")"
n=$(grep -c '^file .*Episode' "$top/listing" || true)
[ "$n" = 700 ] || fail "ls Shared lists $n of the 700 files"
"$get" -s "$server" get Shared/Extras/clip.mkv -o "$top/clip" || fail "get"
cmp -s "$top/clip" "$share/Extras/clip.mkv" || fail "the download differs"

exec 3>&-
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the host did not end at the end of its input"
wait "$pid" || fail "the host's status $?"
pid=
if grep -E 'WARNING in native method|FATAL ERROR in native method' "$top/err"; then
  fail "-Xcheck:jni found faults"
fi
echo ok
