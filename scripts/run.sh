#!/usr/bin/env bash
# Builds the installer and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh -DBW_BUILD_TESTS=OFF
exec build/bw_installer_artefacts/"${BW_BUILD_TYPE:-Release}"/bw_installer
