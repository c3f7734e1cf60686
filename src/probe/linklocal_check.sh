#!/usr/bin/env bash
# Checks the probe against a link-local IPv6 device across a real link: two network namespaces
# joined by a veth pair (fe80::1 and fe80::2, no duplicate detection), a small HTTP server on
# [::]:22091 in one, the probe's lab test in the other. Everything is removed at the end.
# Usage (as root): src/probe/linklocal_check.sh BUILD_DIR/vkfind_tests
set -euo pipefail
tests=${1:?usage: $0 path/to/vkfind_tests}
dev=vkp-dev host=vkp-host
cleanup() {
  [[ -n ${server:-} ]] && kill "$server" 2>/dev/null || true
  ip netns del "$dev" 2>/dev/null || true
  ip netns del "$host" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$host"
ip netns add "$dev"
ip link add veth-pa netns "$host" type veth peer name veth-pb netns "$dev"
for ns in "$host" "$dev"; do ip -n "$ns" link set lo up; done
ip -n "$host" addr add fe80::1/64 dev veth-pa nodad
ip -n "$dev" addr add fe80::2/64 dev veth-pb nodad
ip -n "$host" link set veth-pa up
ip -n "$dev" link set veth-pb up

ip netns exec "$dev" python3 -m http.server --bind :: 22091 >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do
  ip netns exec "$dev" python3 -c 'import socket; socket.create_connection(("::1", 22091), 1)' \
    2>/dev/null && break
  sleep 0.1
done

echo "kernel: connect to fe80::2 without scope id from a socket bound to fe80::1%veth-pa"
ip netns exec "$host" python3 -c '
import socket
s = socket.socket(socket.AF_INET6)
s.bind(("fe80::1", 0, 0, socket.if_nametoindex("veth-pa")))
try:
    s.connect(("fe80::2", 22091, 0, 0)); print("  connected")
except OSError as e:
    print("  refused:", e)
'
VKFIND_PROBE_LAB_LOCAL='[fe80::1%veth-pa]:0' VKFIND_PROBE_LAB_PEER='[fe80::2%veth-pa]:40001' \
  ip netns exec "$host" ${PROBE_WRAP:-} "$tests" --gtest_filter='ProbeTest.LinkLocalDeviceIsReachedOverTheBoundLink'
