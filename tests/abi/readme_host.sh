#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs the host
# program of the build guide with the guide's own commands, so neither can
# drift. Also checks the installed tool: it runs from the prefix, with no run
# path into the build tree, and its man page is there.
# Usage: readme_host.sh BUILD_DIR GUIDE.md WORK_DIR
set -euo pipefail
build=$1
readme=$2
work=$3
rm -rf "$work"
mkdir -p "$work/host"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# Each fenced block after a "<!-- readme-test: NAME -->" line: NAME "run"
# adds the block to the script, any other NAME is written as that file.
awk -v dir="$work/host" '
  /^<!-- readme-test: .* -->$/ { name = $3; next }
  name != "" && /^```/ && !inside { inside = 1; out = (name == "run") ? dir "/run.sh" : dir "/" name; next }
  inside && /^```$/ { inside = 0; name = ""; close(out); next }
  inside { print >> out }
' "$readme"
for f in host.c CMakeLists.txt run.sh; do
  [ -s "$work/host/$f" ] || { echo "$readme has no $f block"; exit 1; }
done

cd "$work/host"
env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH prefix="$prefix" \
  bash -euo pipefail run.sh >out 2>err || { cat out err; exit 1; }
# Once through pkg-config, once through CMake.
[ "$(grep -c '^{"Version":3,"Platform":"my-host"}$' out)" = 2 ] || { cat out err; exit 1; }
[ "$(grep -c '^dova3s 1\.0\.0$' out)" = 2 ] || { cat out; exit 1; }

tool=$prefix/bin/dova3s-serve
if readelf -d "$tool" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
  readelf -d "$tool" | grep -E 'R(UN)?PATH'
  echo "installed tool has a run path into the build tree"
  exit 1
fi
env -u LD_LIBRARY_PATH "$tool" --version | grep -q '^dova3s-serve 1\.0\.0'
[ -s "$prefix/share/man/man1/dova3s-serve.1" ] || { echo "no man page"; exit 1; }
echo ok
