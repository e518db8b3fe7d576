#!/usr/bin/env bash
# Test hosts on real sockets, for tests and benchmarks.
#
#   tests/harness/testhost.sh [-c PROGRAM=COUNT]... [-r PROGRAM=COUNT[:RATE]]... -- COMMAND [ARG...]
#
# Makes two network namespaces of its own, "<prefix>-host" (where COMMAND runs, as the machine
# under watch) and "<prefix>-peer" (the remote hosts), joined by one veth pair. The peer side
# carries 10.203.0.2, 10.203.0.3, fd70:7276::2 and fd70:7276::3 and listens on ports 7001 and
# 7002 of each; the host side carries 10.203.0.1 and fd70:7276::1. Nothing else is routed, so
# nothing can leave these namespaces: every byte stays on the veth pair and the loopback
# interfaces inside them.
#
# For each -c PROGRAM=COUNT a process named PROGRAM opens COUNT connections from the host side
# to the peers, spread over all eight address and port pairs, half IPv4 and half IPv6.
#
# For each -r PROGRAM=COUNT[:RATE] a process named PROGRAM keeps connections coming and going
# (conn_holder's churn mode): it opens COUNT, then every second closes its RATE oldest (default
# COUNT/10) and opens new ones, holding between COUNT/2 and COUNT. Its connections also go to a
# second set of peers in documentation ranges, 198.51.100.2, 198.51.100.3, 2001:db8:7276::2 and
# 2001:db8:7276::3 (ports 7001 and 7002), which the host side reaches through 198.51.100.1 and
# 2001:db8:7276::1. Those addresses are not private, so a watcher treats them as outside hosts,
# yet they exist only here. The set of address, port and program triples stays bounded however
# long the churn runs; only local ports change.
#
# COMMAND starts once all holders are ready, with these in its environment:
#   PARVEL_TESTHOST_NETNS   the host namespace's name (for "ip netns exec")
#   PARVEL_TESTHOST_PIDS    "PROGRAM=PID ..." of the connection holders; SIGUSR1 to one closes
#                           all its connections (and stops a churning one), SIGTERM ends it
#   PARVEL_TESTHOST_PEERS   the peer addresses (with -r, the documentation-range ones too)
# The harness exits with COMMAND's status and removes everything it made on any exit, also
# after a failure or a signal; 77 (the "skipped" status) when namespaces cannot be made here.
# COMMAND runs in the background of the harness, so its standard input is empty.
#
# PARVEL_HOLDER may name a built conn_holder; otherwise the harness compiles its own copy.

set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
prefix="pvth-$$"
hostns="$prefix-host"
peerns="$prefix-peer"
work=""
pids=""
made_host=0
made_peer=0

cleanup() {
    status=$?
    trap - EXIT INT TERM HUP
    for pid in $pids; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    # Deleting a namespace also removes the veth pair inside it.
    [ "$made_host" = 1 ] && ip netns delete "$hostns" 2>/dev/null || true
    [ "$made_peer" = 1 ] && ip netns delete "$peerns" 2>/dev/null || true
    [ -n "$work" ] && rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

usage() {
    echo "usage: $0 [-c PROGRAM=COUNT]... [-r PROGRAM=COUNT[:RATE]]... -- COMMAND [ARG...]" >&2
    exit 2
}

requests=""
churns=""
while [ $# -gt 0 ]; do
    case "$1" in
        -c) [ $# -ge 2 ] || usage; requests="$requests $2"; shift 2 ;;
        -r) [ $# -ge 2 ] || usage; churns="$churns $2"; shift 2 ;;
        --) shift; break ;;
        *) usage ;;
    esac
done
[ $# -gt 0 ] || usage

skip() {
    echo "testhost: SKIP: $*" >&2
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
command -v ip >/dev/null 2>&1 || skip "the ip command is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
mkdir "$work/bin"
holder="${PARVEL_HOLDER:-}"
if [ -z "$holder" ]; then
    holder="$work/conn_holder"
    command -v "${CXX:-c++}" >/dev/null 2>&1 || skip "no built conn_holder and no compiler"
    ${CXX:-c++} -O2 -std=c++17 -o "$holder" "$here/conn_holder.cpp"
fi

ip netns add "$hostns" 2>/dev/null || skip "cannot make a network namespace"
made_host=1
ip netns add "$peerns"
made_peer=1
ip -n "$hostns" link set lo up
ip -n "$peerns" link set lo up
ip -n "$hostns" link add pvhost type veth peer name pvpeer netns "$peerns"
ip -n "$hostns" addr add 10.203.0.1/24 dev pvhost
ip -n "$hostns" -6 addr add fd70:7276::1/64 dev pvhost nodad
ip -n "$peerns" addr add 10.203.0.2/24 dev pvpeer
ip -n "$peerns" addr add 10.203.0.3/24 dev pvpeer
ip -n "$peerns" -6 addr add fd70:7276::2/64 dev pvpeer nodad
ip -n "$peerns" -6 addr add fd70:7276::3/64 dev pvpeer nodad
peers="10.203.0.2 fd70:7276::2 10.203.0.3 fd70:7276::3"
outside_peers="198.51.100.2 2001:db8:7276::2 198.51.100.3 2001:db8:7276::3"
# The documentation-range peers exist only when something churns, so that the plain harness is
# exactly what it always was.
if [ -n "$churns" ]; then
    ip -n "$hostns" addr add 198.51.100.1/24 dev pvhost
    ip -n "$hostns" -6 addr add 2001:db8:7276::1/64 dev pvhost nodad
    ip -n "$peerns" addr add 198.51.100.2/24 dev pvpeer
    ip -n "$peerns" addr add 198.51.100.3/24 dev pvpeer
    ip -n "$peerns" -6 addr add 2001:db8:7276::2/64 dev pvpeer nodad
    ip -n "$peerns" -6 addr add 2001:db8:7276::3/64 dev pvpeer nodad
fi
ip -n "$hostns" link set pvhost up
ip -n "$peerns" link set pvpeer up

# "ADDR PORT ADDR PORT ..." for every address of the arguments on both ports.
targets_of() {
    out=""
    for port in 7001 7002; do
        for a in "$@"; do
            out="$out $a $port"
        done
    done
    echo "$out"
}
# shellcheck disable=SC2086
targets=$(targets_of $peers)
churn_targets="$targets"
listen_targets="$targets"
if [ -n "$churns" ]; then
    # shellcheck disable=SC2086
    churn_targets="$targets $(targets_of $outside_peers)"
    listen_targets="$churn_targets"
    peers="$peers $outside_peers"
fi

# Waits until file holds a line starting with word, or the process ends.
wait_line() {
    file=$1 word=$2 pid=$3 i=0
    while ! grep -q "^$word" "$file" 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "testhost: $(basename "$file" .out) ended before $word" >&2
            return 1
        fi
        i=$((i + 1))
        [ $i -lt 3000 ] || { echo "testhost: timed out waiting for $word" >&2; return 1; }
        sleep 0.02
    done
}

# shellcheck disable=SC2086
ip netns exec "$peerns" "$holder" listen $listen_targets >"$work/listener.out" &
pids="$pids $!"
wait_line "$work/listener.out" listening $!

holders=""
for request in $requests; do
    name=${request%%=*}
    count=${request#*=}
    case "$name" in ""|*/*) echo "testhost: bad program name in $request" >&2; exit 2 ;; esac
    cp "$holder" "$work/bin/$name"
    # shellcheck disable=SC2086
    ip netns exec "$hostns" "$work/bin/$name" connect "$count" $targets >"$work/$name.out" &
    pid=$!
    pids="$pids $pid"
    holders="$holders $name=$pid"
    wait_line "$work/$name.out" ready "$pid"
done
for request in $churns; do
    name=${request%%=*}
    amount=${request#*=}
    count=${amount%%:*}
    rate=""
    [ "$amount" = "$count" ] || rate=${amount#*:}
    case "$name" in ""|*/*) echo "testhost: bad program name in $request" >&2; exit 2 ;; esac
    case "$count" in ""|*[!0-9]*) echo "testhost: bad count in $request" >&2; exit 2 ;; esac
    case "$rate" in *[!0-9]*) echo "testhost: bad rate in $request" >&2; exit 2 ;; esac
    [ -n "$rate" ] || rate=$((count / 10))
    cp "$holder" "$work/bin/$name"
    # shellcheck disable=SC2086
    ip netns exec "$hostns" "$work/bin/$name" churn "$count" "$rate" $churn_targets >"$work/$name.out" &
    pid=$!
    pids="$pids $pid"
    holders="$holders $name=$pid"
    wait_line "$work/$name.out" ready "$pid"
done

export PARVEL_TESTHOST_NETNS="$hostns"
export PARVEL_TESTHOST_PIDS="${holders# }"
export PARVEL_TESTHOST_PEERS="$peers"
# In the background, so that a signal to the harness runs the clean-up at once; the clean-up
# ends the command too.
ip netns exec "$hostns" "$@" &
pids="$! $pids"
set +e
wait "$!"
status=$?
set -e
exit "$status"
