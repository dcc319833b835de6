#!/usr/bin/env bash
# Installs what is needed, builds every program and runs the whole test
# suite (CTest), then the engine's tests once more under AddressSanitizer
# and UndefinedBehaviorSanitizer, and once more under ThreadSanitizer (the
# read-ahead and progress threads; a report fails the run with status 66).
# Run as root on Debian 12.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
install_packages
build_all "$top/build"
(cd "$top/build" && ctest --output-on-failure -j "$(nproc)" --timeout 900)

build_all "$top/build-asan" -DQV_SANITIZE=ON -DQV_ONLY=tests/engine
(cd "$top/build-asan" && ctest --output-on-failure -j "$(nproc)" --timeout 900)

build_all "$top/build-tsan" -DQV_SANITIZE_THREAD=ON -DQV_ONLY=tests/engine
(cd "$top/build-tsan" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
