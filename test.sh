#!/usr/bin/env bash
# Installs what is needed, builds every program and runs the whole test
# suite (CTest), then the engine's tests and a short run of the XFS
# library's random change sequences once more under AddressSanitizer (with
# its leak check) and UndefinedBehaviorSanitizer, and the engine's tests
# once more under ThreadSanitizer (the read-ahead and progress threads; a
# report fails the run with status 66). Run as root on Debian 12.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
install_packages
build_all "$top/build"
(cd "$top/build" && ctest --output-on-failure -j "$(nproc)" --timeout 900)

build_all "$top/build-asan" -DQV_SANITIZE=ON -DQV_ONLY=tests/engine
(cd "$top/build-asan" && ctest --output-on-failure -j "$(nproc)" --timeout 900)

build_all "$top/build-asan-xfs" -DQV_SANITIZE=ON -DQV_ONLY='lib/xfs|tests/xfs'
(cd "$top/build-asan-xfs" && QV_XFS_RANDOM_ROUNDS=30 ctest --output-on-failure -j "$(nproc)" --timeout 900 -R '^xfs_random_')

build_all "$top/build-tsan" -DQV_SANITIZE_THREAD=ON -DQV_ONLY=tests/engine
(cd "$top/build-tsan" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
