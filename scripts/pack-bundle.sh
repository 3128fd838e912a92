#!/usr/bin/env bash
# Packs one plug-in bundle into a payload archive whose only top-level entry is
# the bundle itself.
#
# usage: pack-bundle.sh <bundle path> <expected bundle name> <output zip>
#
# Entry order: each folder comes before its contents; inside a folder, shared
# libraries first, then the other files, then the sub-folders, the architecture
# folder (e.g. x86_64-linux) before the others; names sort in the C locale.
# Folders are stored, files deflated, Unix permission bits kept.
set -euo pipefail

bundle=${1:?bundle path}
expected=${2:?expected bundle name}
output=${3:?output zip}

if [ ! -e "$bundle" ]; then
    echo "pack-bundle: the bundle $bundle does not exist" >&2
    exit 1
fi

actual=$(basename "$bundle")
if [ "$actual" != "$expected" ]; then
    echo "pack-bundle: $bundle is named '$actual', but the installer installs it as '$expected'" >&2
    exit 1
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -a "$bundle" "$stage/$expected"

export LC_ALL=C
entries=()

list_folder()
{
    local folder=$1 item
    entries+=("$folder/")

    for item in $(cd "$stage" && find "$folder" -mindepth 1 -maxdepth 1 -type f -name '*.so' | sort); do
        entries+=("$item")
    done
    for item in $(cd "$stage" && find "$folder" -mindepth 1 -maxdepth 1 -type f ! -name '*.so' | sort); do
        entries+=("$item")
    done
    for item in $(cd "$stage" && find "$folder" -mindepth 1 -maxdepth 1 -type d -name '*-linux' | sort); do
        list_folder "$item"
    done
    for item in $(cd "$stage" && find "$folder" -mindepth 1 -maxdepth 1 -type d ! -name '*-linux' | sort); do
        list_folder "$item"
    done
}

if [ -d "$stage/$expected" ]; then
    list_folder "$expected"
else
    entries=("$expected")
fi

rm -f "$output"
mkdir -p "$(dirname "$output")"
output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
(cd "$stage" && zip -X -q "$output" "${entries[@]}")
