#!/usr/bin/env bash
# Installs what is missing, builds, and runs the dashboard in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DPARVEL_BUILD_TESTS=OFF -DPARVEL_BUILD_BENCH=OFF
exec build/parvel
