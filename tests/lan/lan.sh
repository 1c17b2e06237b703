# A two-host test network on one machine, for tests and benchmarks: source
# this file, then `lan_up ONE_WAY_MS [LOSS_PERCENT] [BYTES_PER_S]`.
#
#   server ns (10.N.0.1) -veth- [bridge - tap A] -vde hub- wirefilter -[tap B - bridge] -veth- player ns (10.N.0.2)
#
# The wire lives in a third namespace: a vde hub on tap A and a wirefilter
# between the hub and tap B that delays both directions (and can cap the
# rate and drop packets). Each side knows the other's hardware address as a
# permanent neighbour, so no ARP crosses the delayed wire. Everything made
# is named after this run and removed by lan_down, which lan_up arranges on
# exit (unless LAN_OWN_TRAP is set). Needs root. Sets LAN_SRV, LAN_PLY (namespaces), LAN_SRV_IP,
# LAN_PLY_IP. `lan_can` says why the network cannot be made, if it cannot.
#
# `ip netns exec` gives every command a mount namespace of its own: a mount
# and the programs reading it must run in one shell inside the namespace.

# check WHAT COMMAND...: runs COMMAND, says "ok: WHAT" or "FAIL: WHAT",
# and counts failures in the caller's `fails`.
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}

lan_can() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; return 1; }
  local c
  for c in ip vde_switch wirefilter nft; do
    command -v "$c" >/dev/null 2>&1 || { echo "$c is not installed (scripts/install-deps)"; return 1; }
  done
  [ -c /dev/net/tun ] || { echo "no /dev/net/tun for the wire's tap devices"; return 1; }
  local probe="d3lp$$"
  ip netns add "$probe" 2>/dev/null || { echo "network namespaces cannot be made here"; return 1; }
  ip netns del "$probe"
  return 0
}

_lan_run() { "$@" >/dev/null 2>&1 || { echo "lan: failed: $*" >&2; return 1; }; }

lan_up() {
  local delay=$1 loss=${2:-0} rate=${3:-0}
  LAN_ID="d3l$$$(printf '%04x' $((RANDOM)))"
  # 10.N.0.x with N from the run, so parallel runs do not meet.
  local n=$((($$ + RANDOM) % 200 + 20))
  LAN_SRV="${LAN_ID}s" LAN_PLY="${LAN_ID}p" LAN_WIRE="${LAN_ID}w"
  LAN_SRV_IP="10.$n.0.1" LAN_PLY_IP="10.$n.0.2"
  LAN_DIR=$(mktemp -d "/tmp/${LAN_ID}.XXXX")
  # A caller with cleanup of its own sets LAN_OWN_TRAP and calls lan_down in it.
  if [ -z "${LAN_OWN_TRAP:-}" ]; then
    trap lan_down EXIT
    trap 'exit 130' INT TERM
  fi
  local w="ip netns exec $LAN_WIRE"
  _lan_run ip netns add "$LAN_SRV" && _lan_run ip netns add "$LAN_PLY" &&
    _lan_run ip netns add "$LAN_WIRE" || return 1
  # veth pairs: one end in each host, the other in the wire.
  _lan_run ip link add vs netns "$LAN_SRV" type veth peer name ws netns "$LAN_WIRE" &&
    _lan_run ip link add vp netns "$LAN_PLY" type veth peer name wp netns "$LAN_WIRE" || return 1
  _lan_run $w ip tuntap add dev ta mode tap && _lan_run $w ip tuntap add dev tb mode tap || return 1
  local side
  for side in a:ws b:wp; do
    local br="br${side%%:*}" tap="t${side%%:*}" veth="${side##*:}"
    _lan_run $w ip link add "$br" type bridge &&
      _lan_run $w ip link set "$tap" master "$br" && _lan_run $w ip link set "$veth" master "$br" &&
      _lan_run $w ip link set "$tap" up && _lan_run $w ip link set "$veth" up &&
      _lan_run $w ip link set "$br" up || return 1
  done
  _lan_run ip -n "$LAN_SRV" addr add "$LAN_SRV_IP/24" dev vs &&
    _lan_run ip -n "$LAN_PLY" addr add "$LAN_PLY_IP/24" dev vp || return 1
  local ns
  for ns in "$LAN_SRV" "$LAN_PLY"; do
    _lan_run ip -n "$ns" link set lo up || return 1
  done
  _lan_run ip -n "$LAN_SRV" link set vs up && _lan_run ip -n "$LAN_PLY" link set vp up || return 1
  local mac_s mac_p
  mac_s=$(ip -n "$LAN_SRV" -o link show vs | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  mac_p=$(ip -n "$LAN_PLY" -o link show vp | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  _lan_run ip -n "$LAN_SRV" neigh replace "$LAN_PLY_IP" lladdr "$mac_p" dev vs nud permanent &&
    _lan_run ip -n "$LAN_PLY" neigh replace "$LAN_SRV_IP" lladdr "$mac_s" dev vp nud permanent ||
    return 1
  _lan_run $w vde_switch --daemon --hub --tap ta --sock "$LAN_DIR/hub" \
    --pidfile "$LAN_DIR/hub.pid" || return 1
  # wirefilter takes commands on standard input and ends at its end: a FIFO
  # held open by this shell keeps it running.
  mkfifo "$LAN_DIR/ctl"
  exec {LAN_CTL_FD}<>"$LAN_DIR/ctl"
  local args=(-v "$LAN_DIR/hub:tap://tb" -d "$delay")
  [ "$loss" != 0 ] && args+=(-l "$loss")
  [ "$rate" != 0 ] && args+=(-b "$rate")
  $w wirefilter "${args[@]}" <"$LAN_DIR/ctl" >"$LAN_DIR/wirefilter.log" 2>&1 &
  LAN_WF_PID=$!
  # Up once a connect to a closed port is refused across it (bounded: 10 s).
  local i
  for i in $(seq 1 50); do
    case $(ip netns exec "$LAN_PLY" timeout 1 bash -c "exec 3<>/dev/tcp/$LAN_SRV_IP/1" 2>&1) in
      *refused*) return 0 ;;
    esac
    kill -0 "$LAN_WF_PID" 2>/dev/null || break
    sleep 0.2
  done
  echo "lan: the wire did not come up: $(cat "$LAN_DIR/wirefilter.log")" >&2
  return 1
}

# In the player's namespace; from a shell already inside it, LAN_PLY is empty.
_lan_in_player() { if [ -n "${LAN_PLY:-}" ]; then ip netns exec "$LAN_PLY" "$@"; else "$@"; fi; }

# Drops every packet between the two sides until lan_heal.
lan_partition() {
  _lan_in_player nft -f - <<NFT
table inet d3lan {
  chain in { type filter hook input priority 0; ip saddr $LAN_SRV_IP drop; }
  chain out { type filter hook output priority 0; ip daddr $LAN_SRV_IP drop; }
}
NFT
}

lan_heal() { _lan_in_player nft delete table inet d3lan; }

lan_down() {
  local ns pid
  [ -n "${LAN_WF_PID:-}" ] && kill "$LAN_WF_PID" 2>/dev/null
  [ -f "${LAN_DIR:-/nonexistent}/hub.pid" ] && kill "$(cat "$LAN_DIR/hub.pid")" 2>/dev/null
  # Whatever a test started inside the hosts (a server, a mount) ends with them.
  for ns in "${LAN_PLY:-}" "${LAN_SRV:-}" "${LAN_WIRE:-}"; do
    [ -n "$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  [ -n "${LAN_WF_PID:-}" ] && wait "$LAN_WF_PID" 2>/dev/null
  sleep 0.2
  for ns in "${LAN_PLY:-}" "${LAN_SRV:-}" "${LAN_WIRE:-}"; do
    [ -n "$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "${LAN_CTL_FD:-}" ] && exec {LAN_CTL_FD}>&-
  [ -n "${LAN_DIR:-}" ] && rm -rf "$LAN_DIR"
  LAN_WF_PID= LAN_SRV= LAN_PLY= LAN_WIRE= LAN_DIR= LAN_CTL_FD=
  return 0
}

# Name service for one host: `lan_names NS HOST_NAME IFACE` starts a D-Bus
# system bus on a socket of its own and an avahi-daemon on it that uses IFACE
# alone, both inside NS, and sets LAN_NAME_BUS to the bus address (for
# DBUS_SYSTEM_BUS_ADDRESS).
# avahi-daemon keeps its pid file and socket at a fixed path under /run: each
# daemon sees a private /run of the test's folder (ip netns exec runs it in a
# mount namespace of its own), so neither meets the machine's or the other's.
# The daemons' ids go to LAN_NAME_PIDS; lan_names_down ends them.
lan_names() {
  local ns=$1 host=$2 iface=$3 d="$LAN_DIR/names-$1" i
  mkdir -p "$d/run"
  cat >"$d/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$d/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  cat >"$d/avahi.conf" <<CONF
[server]
host-name=$host
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$iface
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  ip netns exec "$ns" dbus-daemon --config-file="$d/bus.conf" --nofork --nopidfile \
    >"$d/bus.log" 2>&1 &
  LAN_NAME_PIDS="${LAN_NAME_PIDS:-} $!"
  for i in $(seq 1 50); do [ -S "$d/bus" ] && break; sleep 0.1; done
  [ -S "$d/bus" ] || { echo "dbus-daemon did not start: $(cat "$d/bus.log")" >&2; return 1; }
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$d/bus" ip netns exec "$ns" \
    sh -c 'mount --bind "$1" /run && exec avahi-daemon -f "$2" --no-chroot --no-drop-root --no-rlimits' \
    sh "$d/run" "$d/avahi.conf" >"$d/avahi.log" 2>&1 &
  LAN_NAME_PIDS="$LAN_NAME_PIDS $!"
  for i in $(seq 1 100); do grep -q 'startup complete' "$d/avahi.log" && break; sleep 0.1; done
  grep -q 'startup complete' "$d/avahi.log" ||
    { echo "avahi-daemon did not start: $(tail -n 5 "$d/avahi.log")" >&2; return 1; }
  LAN_NAME_BUS="unix:path=$d/bus"
}

lan_names_down() {
  local pid
  for pid in ${LAN_NAME_PIDS:-}; do kill "$pid" 2>/dev/null; done
  for pid in ${LAN_NAME_PIDS:-}; do wait "$pid" 2>/dev/null; done
  LAN_NAME_PIDS=
}
