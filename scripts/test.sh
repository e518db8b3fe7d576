#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test; then builds
# again with AddressSanitizer and UndefinedBehaviorSanitizer and runs the C++ tests under them;
# then the unit tests under ThreadSanitizer; then a five-minute soak of the real service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
scripts/build.sh -DPARVEL_WERROR=ON
(cd build && ctest --output-on-failure --parallel 2 --timeout 600)

# The sanitizer build leaves warnings as warnings: g++ 12 reports false positives inside the
# standard library when instrumented.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPARVEL_SANITIZE=address,undefined \
      -DPARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan --parallel
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure --parallel 2 --timeout 600 --label-exclude e2e)

# ThreadSanitizer: the unit tests that run threads against each other: snapshot readers during
# collector publications, the collector, the HTTP server's connection threads with their clients,
# the GeoIP services against local servers, the browser start. The tests of pure functions add
# nothing here and some are slow when instrumented. Only the unit test target is built,
# optimised so that the instrumented tests run near their usual speed; the suppressions file
# covers the uninstrumented HTTP library. Some tests stay out of this stage (they run in the
# stages above):
# - three hold the service to a time bound that instrumented code on a busy machine does not
#   always meet: a health answer within 100 ms beside 500 idle clients, a request answered within
#   100 or 200 ms by a local server; one sends 10,000 requests, which take longer than its limit
#   of 120 s when instrumented. Concurrency.HttpReadersDuringPublications keeps many connection
#   threads busy here at a size the sanitizer can carry.
tsan_tests='^(Concurrency|Collector|Snapshot|SnapshotEncoder|Http[A-Za-z]*|BrowserLaunch|BrowserStart|StartDetached'
tsan_tests+='|Geo(HttpClient|Services|Service[A-Za-z]+|Resolve)|SlowGeoServices)\.'
tsan_skip='^(BrowserLaunch\.OpensOnceAfterTheFirstAnswerBelow500|GeoHttpClient\.TimeLimitIsAParameter'
tsan_skip+='|HttpRobustness\.IdleAndSlowClientsDoNotBlockOthers|HttpRobustness\.RandomRequestsNeverBreakTheService)$'
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARVEL_SANITIZE=thread \
      -DPARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --parallel --target parvel_unit_tests
(cd build-tsan && TSAN_OPTIONS="suppressions=$PWD/../tests/tsan.supp second_deadlock_stack=1" \
    ctest --output-on-failure --parallel 2 --timeout 600 --label-regex '^unit$' \
    --tests-regex "$tsan_tests" --exclude-regex "$tsan_skip")

# Five minutes of the real service from build/ against connections that open and close every
# second; the full hour is scripts/soak.sh without arguments. It needs root for its network
# namespaces and reports 77 without them, like the other namespace tests.
status=0
scripts/soak.sh --minutes 5 --build build || status=$?
if [[ $status -eq 77 ]]; then
    echo "soak: skipped (needs root and network namespaces)"
elif [[ $status -ne 0 ]]; then
    exit "$status"
fi
