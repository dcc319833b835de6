#!/usr/bin/env bash
# Installs what is needed, builds every program, then shows the main job on
# a sample it makes: clone a filesystem into an image, check the image,
# restore it onto a target and compare.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
source "$top/scripts/setup.sh"
install_packages
build_all "$top/build"

"$top/scripts/demo.sh" "$top/build/bin"
