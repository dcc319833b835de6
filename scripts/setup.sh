#!/usr/bin/env bash
# Installs the Debian packages every part of the project lists (the
# apt-packages.txt files) and builds every program. Sourced by quickstart.sh
# and test.sh; run as root on Debian 12.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

install_packages() {
    local packages
    packages=$(find "$top" -name apt-packages.txt -not -path "*/build*" -exec cat {} + | sed 's/#.*//' | tr -s ' \n' '\n' | sort -u | grep -v '^$')
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    # shellcheck disable=SC2086
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $packages >/dev/null
}

build_all() {
    local dir=${1:-$top/build}
    shift || true
    cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir"
}
