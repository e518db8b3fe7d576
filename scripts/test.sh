#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test; then builds
# again with AddressSanitizer and UndefinedBehaviorSanitizer and runs the C++ tests under them.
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
