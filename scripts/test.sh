#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
scripts/build.sh -DPARVEL_WERROR=ON
cd build
ctest --output-on-failure --parallel 2 --timeout 600
