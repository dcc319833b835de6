#!/usr/bin/env bash
# Installs what is needed, builds every program and runs the whole test
# suite (CTest). Run as root on Debian 12.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
install_packages
build_all "$top/build"
cd "$top/build"
ctest --output-on-failure -j "$(nproc)" --timeout 900
