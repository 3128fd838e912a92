#!/usr/bin/env bash
# Packs one plug-in bundle into a payload archive whose only top-level entry is
# the bundle itself, under the name the installer gives it: the product's name
# with its first space turned into "_" (a bundle "Ferro Wave.vst3" is packed as
# "Ferro_Wave.vst3/...").
#
# usage: pack-bundle.sh <bundle path> <expected bundle name> <output zip> [--strip-debug]
#
# --strip-debug packs the bundle's ELF files without their debug sections. The
# sanitizer build passes it for the demo product: its plug-ins carry hundreds of
# megabytes of debug data that the installer would otherwise embed, which makes
# compiling the embedded archives take more memory than a build machine has.
#
# Entry order: each folder comes before its contents; inside a folder, shared
# libraries first, then the other files, then the sub-folders, the architecture
# folder (e.g. x86_64-linux) before the others; names sort in the C locale.
# Folders are stored, files deflated, Unix permission bits kept.
set -euo pipefail

bundle=${1:?bundle path}
expected=${2:?expected bundle name}
output=${3:?output zip}
strip_debug=0
if [ "${4:-}" = --strip-debug ]; then
    strip_debug=1
fi

if [ ! -e "$bundle" ]; then
    echo "pack-bundle: the bundle $bundle does not exist" >&2
    exit 1
fi

actual=$(basename "$bundle")
installed=${expected/ /_}
if [ "$actual" != "$expected" ] && [ "$actual" != "$installed" ]; then
    echo "pack-bundle: $bundle is named '$actual', but the installer installs it as '$installed'" >&2
    exit 1
fi
expected=$installed

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -a "$bundle" "$stage/$expected"

if [ "$strip_debug" = 1 ]; then
    while IFS= read -r -d '' file; do
        if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
            objcopy --preserve-dates --strip-debug "$file"
        fi
    done < <(find "$stage/$expected" -type f -print0)
fi

export LC_ALL=C
entries=()

list_folder()
{
    local folder=$1 item
    entries+=("$folder/")

    while IFS= read -r item; do entries+=("$item"); done \
        < <(cd "$stage" && find "$folder" -mindepth 1 -maxdepth 1 -type f -name '*.so' | sort)
    while IFS= read -r item; do entries+=("$item"); done \
        < <(cd "$stage" && find "$folder" -mindepth 1 -maxdepth 1 -type f ! -name '*.so' | sort)
    while IFS= read -r item; do list_folder "$item"; done \
        < <(cd "$stage" && find "$folder" -mindepth 1 -maxdepth 1 -type d -name '*-linux' | sort)
    while IFS= read -r item; do list_folder "$item"; done \
        < <(cd "$stage" && find "$folder" -mindepth 1 -maxdepth 1 -type d ! -name '*-linux' | sort)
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
