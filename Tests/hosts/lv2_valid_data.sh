#!/usr/bin/env bash
# Checks the packed LV2 bundle's data with tools that are not our code: sord_validate
# against the LV2 schemas of Debian's lv2-dev, lilv's lv2info, and the triples that
# sordi reads from the Turtle files. Only lv2-dev's own files are schemas: other
# plug-ins installed on the machine bring data of their own, right or wrong, that
# says nothing about ours.
#
# usage: lv2_valid_data.sh [--with-broken-system-data] <lv2.zip> <plugin URI> <name> <version> <description> <maker> <support e-mail>
#
# --with-broken-system-data runs the same checks in a mount namespace of its own
# where a bundle with broken Turtle data lies in /usr/lib/lv2 beside lv2-dev's (root).
# Exits 77 when what it needs is missing.
set -euo pipefail

skip()
{
    echo "SKIP: $*"
    exit 77
}

if [ "${1:-}" = --with-broken-system-data ]; then
    shift
    [ "$(id -u)" -eq 0 ] || skip "planting data in /usr/lib/lv2 in a namespace of its own needs root"
    unshare --mount true 2> /dev/null || skip "cannot make a mount namespace here"
    exec unshare --mount --propagation private bash -c '
        set -e
        plant=$(mktemp -d)
        mount -t tmpfs tmpfs "$plant"
        mkdir -p "$plant/upper/bw-broken.lv2" "$plant/work"
        printf "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<urn:bw:broken> a lv2:Plugin ; lv2:port [ lv2:index \"none\" ] .\n" \
            > "$plant/upper/bw-broken.lv2/manifest.ttl"
        mount -t overlay overlay -o "lowerdir=/usr/lib/lv2,upperdir=$plant/upper,workdir=$plant/work" /usr/lib/lv2
        ls /usr/lib/lv2/bw-broken.lv2/manifest.ttl
        exec bash "$0" "$@"' "$0" "$@"
fi

archive=${1:?lv2.zip}
uri=${2:?plugin URI}
name=${3:?product name}
version=${4:?version}
description=${5:?description}
maker=${6:?maker}
email=${7:?support e-mail}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for tool in unzip sord_validate sordi lv2info dpkg-query; do
    command -v "$tool" > /dev/null || skip "$tool is not installed (Debian's unzip, sord-tools, lilv-utils)"
done
dpkg-query -W -f='${Status}' lv2-dev 2> /dev/null | grep -q "install ok installed" || skip "lv2-dev is not installed"

unzip -q "$archive" -d "$work/lv2"
bundle="$work/lv2/$name.lv2"

echo "--- sord_validate"
mapfile -t schemas < <(dpkg -L lv2-dev | grep '\.ttl$' | sort)
[ "${#schemas[@]}" -gt 20 ] || fail "lv2-dev lists only ${#schemas[@]} Turtle files"
echo "${#schemas[@]} schema files from lv2-dev"

# The validator must see a fault where there is one: a copy of the bundle whose
# first port has a word for its index.
mkdir "$work/broken"
cp "$bundle"/*.ttl "$work/broken/"
sed -i '0,/lv2:index 0 ;/s//lv2:index "zero" ;/' "$work/broken/dsp.ttl"
sord_validate "${schemas[@]}" "$work/broken"/*.ttl > "$work/validate-broken.txt" 2>&1 || true
grep -q "Found 0 errors" "$work/validate-broken.txt" && fail "sord_validate finds nothing wrong with a port index \"zero\""

sord_validate "${schemas[@]}" "$bundle"/*.ttl > "$work/validate.txt" 2>&1 || true
cat "$work/validate.txt"
grep -q "Found 0 errors" "$work/validate.txt" || fail "sord_validate finds errors"
if grep -Ei "^(error|warning)" "$work/validate.txt" | grep -v "Found 0 errors" > /dev/null; then
    fail "sord_validate reports problems"
fi

# Every triple of the bundle, one a line, with full IRIs.
for file in "$bundle"/*.ttl; do
    sordi -i turtle -o ntriples "file://$file" >> "$work/triples.nt"
done

has()
{
    grep -qF -- "$1" "$work/triples.nt" || fail "$2"
}

lacks()
{
    ! grep -qF -- "$1" "$work/triples.nt" || fail "$2"
}

lv2=http://lv2plug.in/ns/lv2core
units=http://lv2plug.in/ns/extensions/units
doap=http://usefulinc.com/ns/doap
xsd=http://www.w3.org/2001/XMLSchema

echo "--- triples"
for parameter in drive output; do
    has "<$uri:$parameter> <$units#unit> <$units#db> ." "the $parameter parameter has no unit dB"
done
for bound in default minimum maximum; do
    if grep -E "<$lv2#$bound> \"[^\"]*\"\\^\\^<$xsd#integer>" "$work/triples.nt"; then
        fail "lv2:$bound is written as an integer"
    fi
done
has "<$uri> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <$lv2#DistortionPlugin> ." "the plug-in is not a distortion plug-in"
has "<$uri> <$doap#license> <" "the plug-in states no licence"
has "<$uri> <$doap#homepage> <" "the plug-in states no home page"
has "<$uri> <$doap#name> \"$name\" ." "doap:name is not $name"
has "<$uri> <$doap#description> \"$description\" ." "doap:description is not $description"
has "<$doap#revision> \"$version\" ." "the release is not $version"
has "<http://xmlns.com/foaf/0.1/name> \"$maker\" ." "the maintainer is not $maker"
has "<http://xmlns.com/foaf/0.1/mbox> <mailto:$email> ." "the maintainer's address is not mailto:$email"
lacks "hardRTCapable" "the bundle claims hard real-time capability"
lacks "<http://lv2plug.in/ns/extensions/ui#resize>" "the bundle names the deprecated ui:resize"
lacks "<$lv2#extensionData> <http://lv2plug.in/ns/extensions/ui#noUserResize>" "ui:noUserResize is listed as extension data"
lacks "<$lv2#optionalFeature> <http://lv2plug.in/ns/ext/options#interface>" "opts:interface is listed as a feature"
has "<$uri:Program> <http://www.w3.org/2000/01/rdf-schema#label> \"" "the preset's property is not defined"

echo "--- lv2info"
# lilv takes the plug-in classes and their labels from lv2-dev's schema bundles
# only, linked into a folder of their own.
mkdir "$work/schemas"
for schema in "${schemas[@]}"; do
    ln -sfn "$(dirname "$schema")" "$work/schemas/$(basename "$(dirname "$schema")")"
done
export LV2_PATH="$work/lv2:$work/schemas"
export HOME="$work/home"
lv2info "$uri" > "$work/lv2info.txt" || fail "lv2info cannot describe $uri"
cat "$work/lv2info.txt"
grep -Eq "^\s*Class:\s+Distortion" "$work/lv2info.txt" || fail "lilv does not file the plug-in as a distortion"
grep -Eq "^\s*Author Email:\s+mailto:$email$" "$work/lv2info.txt" || fail "lilv shows no mailto: address"
grep -Eq "^\s*Default$" "$work/lv2info.txt" || fail "lilv lists no preset named Default"

[ "$failures" -eq 0 ] || { echo "$failures problems" >&2; exit 1; }
echo "PASS"
