#!/usr/bin/env bash
# Installs what building and testing Parvel needs, only what is missing.
#   scripts/setup.sh          packages to build and run the service
#   scripts/setup.sh --test   also what the tests need (browser, Node packages, network tools)
#   scripts/setup.sh --fuzz   also the fuzzing toolchain (clang 16 with libFuzzer and the sanitizer runtimes)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config make libcpp-httplib-dev nlohmann-json3-dev libcurl4-openssl-dev
          libssl-dev zlib1g-dev libbrotli-dev tzdata ca-certificates)
if [[ "${1:-}" == "--test" ]]; then
    packages+=(libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux procps curl python3
               chromium fonts-symbola)
    # Node.js may come from elsewhere than Debian (with npm bundled, which Debian's npm package
    # conflicts with): only a missing command asks for the Debian packages.
    command -v node >/dev/null || packages+=(nodejs)
    command -v npm >/dev/null || packages+=(npm)
fi
# The fuzz targets build with clang 16 (tests/fuzz/CMakeLists.txt says why not clang 14 or libc++).
if [[ "${1:-}" == "--fuzz" ]]; then
    packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    as_root=()
    [[ $(id -u) -eq 0 ]] || as_root=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive the Debian Chromium through playwright-core (no browser download).
if [[ "${1:-}" == "--test" && -f tests/e2e/package.json ]]; then
    if [[ ! -d tests/e2e/node_modules ]] || [[ tests/e2e/package-lock.json -nt tests/e2e/node_modules ]]; then
        (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
    fi
fi
