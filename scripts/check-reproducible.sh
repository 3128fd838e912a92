#!/usr/bin/env bash
# Builds the release of one commit twice and compares the results byte for byte:
# two fresh clones in two folders of different names and depths, one after the
# other (so at two different times), with a different umask, locale and time zone,
# and no compiler cache, which could hand the second build the first one's objects
# and hide a difference. Where the two differ, diffoscope shows where.
#
# usage: check-reproducible.sh [commit]      (default: HEAD)
#
# It takes two full release builds; the clones and builds are kept in
# build-reproducible/ for a look afterwards, and removed by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ] && [ "${BW_SKIP_SETUP:-0}" != 1 ]; then
    bash scripts/setup-debian.sh
fi

commit=$(git rev-parse "${1:-HEAD}")
repository=$(cd "$(git rev-parse --git-common-dir)" && pwd)
work=$(pwd)/build-reproducible
rm -rf "$work"
mkdir -p "$work"

# A compiler cache would give the second build the first one's objects.
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
while IFS= read -r name; do unset "$name"; done < <(env | sed -n 's/^\(CCACHE_[A-Z_]*\)=.*/\1/p')
export CCACHE_DISABLE=1

# A locale other than the first build's: German, made in a private folder (Debian's
# locales package holds its source). Without it the two builds would differ in one
# thing less than this check says, so it stops.
mkdir -p "$work/locales"
if ! localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" 2> "$work/localedef.log"; then
    echo "cannot make the de_DE.UTF-8 locale for the second build (Debian's locales package):" >&2
    cat "$work/localedef.log" >&2
    exit 1
fi
other_locales="$work/locales"
other_locale=de_DE.UTF-8

build()
{
    local source=$1 build_dir=$2 mask=$3 language=$4 locales=$5 zone=$6
    git clone -q --no-checkout "$repository" "$source"
    git -C "$source" checkout -q "$commit"
    echo "=== building $commit in $source/$build_dir (umask $mask, LC_ALL=$language, TZ=$zone)"
    (
        cd "$source"
        umask "$mask"
        export LC_ALL=$language TZ=$zone BW_SKIP_SETUP=1 BW_RELEASE_BUILD_DIR=$build_dir
        if [ -n "$locales" ]; then export LOCPATH=$locales; fi
        unset SOURCE_DATE_EPOCH
        bash scripts/release.sh
    ) > "$source.log" 2>&1 || { tail -n 40 "$source.log"; echo "check-reproducible: the build in $source failed ($source.log)" >&2; exit 1; }
}

first="$work/one/src"
second="$work/second-build/deeper/bw-installer"
build "$first" build-release 022 C.UTF-8 "" UTC
build "$second" out/release 002 "$other_locale" "$other_locales" Pacific/Kiritimati

dist_one="$first/build-release/dist"
dist_two="$second/out/release/dist"

# What a user downloads, and the pieces it is made of.
compared=(SHA256SUMS)
while IFS= read -r file; do compared+=("$file"); done < <(cd "$dist_one" && find . -type f ! -name SHA256SUMS | sort)
payload=(vst3.zip clap.zip lv2.zip)

differing=0
# compare <first file> <second file> <name shown>
compare()
{
    if cmp -s "$1" "$2"; then
        echo "same      $3"
    else
        echo "DIFFERENT $3"
        differing=$((differing + 1))
    fi
}
echo
echo "=== the two builds compared"
for file in "${compared[@]}"; do
    compare "$dist_one/$file" "$dist_two/$file" "${file#./}"
done
for file in "${payload[@]}"; do
    compare "$first/build-release/payload/$file" "$second/out/release/payload/$file" "payload/$file"
done

if [ "$differing" -eq 0 ]; then
    echo
    cat "$dist_one/SHA256SUMS"
    echo "PASS: the two builds of $commit are byte-identical"
    exit 0
fi

echo
echo "=== where they differ (diffoscope)"
for file in "${compared[@]}"; do
    [ "$file" != SHA256SUMS ] || continue
    cmp -s "$dist_one/$file" "$dist_two/$file" && continue
    diffoscope --text - --max-text-report-size 200000 "$dist_one/$file" "$dist_two/$file" | head -n 300 || true
done
echo "FAIL: $differing files differ between the two builds of $commit" >&2
exit 1
