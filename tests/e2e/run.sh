#!/bin/sh
# Runs browser test files (all *.test.mjs when none are named) in a network namespace of their
# own: the dashboard service always listens on 127.0.0.1:8765, and other test runs on the same
# machine must neither see nor disturb it. Inside, only the loopback interface exists, so neither
# the service nor Chromium can reach anything else.
#
# Needs: PARVEL_EXE (the parvel executable), node_modules from `npm ci` here, /usr/bin/chromium.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/playwright-core" ]; then
    echo "tests/e2e: playwright-core is missing; run 'npm ci' in tests/e2e (scripts/setup.sh --test does)" >&2
    exit 1
fi
if [ ! -x "${PARVEL_CHROMIUM:-/usr/bin/chromium}" ]; then
    echo "tests/e2e: no Chromium at ${PARVEL_CHROMIUM:-/usr/bin/chromium}; install Debian's chromium" >&2
    exit 1
fi
[ $# -gt 0 ] || set -- "$here"/*.test.mjs

# As root a plain network namespace; otherwise a user namespace that maps the caller to root.
if unshare --net true 2>/dev/null; then
    ns="unshare --net"
else
    ns="unshare --user --map-root-user --net"
fi
# The files of one run share the namespace and its port, so they run one after another.
exec $ns -- /bin/sh -c 'ip link set lo up && exec node --test --test-concurrency=1 "$@"' sh "$@"
