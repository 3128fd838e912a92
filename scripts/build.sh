#!/usr/bin/env bash
# Installs what the build needs (when run as root) and builds everything in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ] && [ "${BW_SKIP_SETUP:-0}" != 1 ]; then
    bash scripts/setup-debian.sh
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE="${BW_BUILD_TYPE:-Release}" "$@"
cmake --build build -j"$(nproc)"
