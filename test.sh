#!/usr/bin/env bash
# Installs what is needed, builds every program and runs the whole test
# suite (CTest), then under AddressSanitizer and UndefinedBehaviorSanitizer
# the engine's tests, a short run of the XFS library's random change
# sequences (with the leak check), the Btrfs library's tests and the exFAT
# volume code's tests, and the engine's tests once more under
# ThreadSanitizer (the read-ahead and progress threads; a report fails the
# run with status 66). The VMFS library's tests run under both: it reads
# damaged metadata, and its heartbeat renewal thread runs beside the
# changes of its callers. Run as root on Debian 12.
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

# The Btrfs library and its tests (damaged blocks printed and refused, the
# write side and its test driver) under the same sanitizers; there undefined
# behaviour ends the test that meets it.
build_all "$top/build-asan-btrfs" -DQV_SANITIZE=ON "-DQV_ONLY=lib/btrfs|tests/btrfs"
(cd "$top/build-asan-btrfs" &&
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$(nproc)" --timeout 900)

# The exFAT volume code and its change tests (damaged entry sets, names and
# labels cut one unit short show only here) under the same sanitizers.
build_all "$top/build-asan-exfat" -DQV_SANITIZE=ON "-DQV_ONLY=lib/exfat|tests/exfat|modules"
(cd "$top/build-asan-exfat" &&
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$(nproc)" --timeout 900 -R exfat)

build_all "$top/build-tsan" -DQV_SANITIZE_THREAD=ON -DQV_ONLY=tests/engine
(cd "$top/build-tsan" && ctest --output-on-failure -j "$(nproc)" --timeout 900)

vmfs_only="-DQV_ONLY=lib/libvmfs|tests/vmfs|modules|tools/vmfstype"
build_all "$top/build-asan-vmfs" -DQV_SANITIZE=ON "$vmfs_only"
(cd "$top/build-asan-vmfs" && ctest --output-on-failure -j "$(nproc)" --timeout 900 -R '[Vv]mfs')
build_all "$top/build-tsan-vmfs" -DQV_SANITIZE_THREAD=ON "$vmfs_only"
(cd "$top/build-tsan-vmfs" && ctest --output-on-failure -j "$(nproc)" --timeout 900 -R '[Vv]mfs')
