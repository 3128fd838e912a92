#!/usr/bin/env bash
# Builds everything and runs every test, under a private X server (Xvfb) since
# many tests draw or open windows.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh -DBW_BUILD_TESTS=ON

cd build
xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24 -nolisten tcp -noreset" \
    bash -c '/usr/bin/python3 ../Tests/app/desktop_atoms.py && exec ctest --output-on-failure --no-tests=error "$@"' ctest "$@"
