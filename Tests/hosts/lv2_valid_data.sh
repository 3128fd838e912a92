#!/usr/bin/env bash
# Checks the packed LV2 bundle's data with tools that are not our code: sord_validate
# against the LV2 schemas of Debian's lv2-dev, lilv's lv2info, and the triples that
# sordi reads from the Turtle files.
#
# usage: lv2_valid_data.sh <lv2.zip> <plugin URI> <name> <version> <description> <maker> <support e-mail>
set -euo pipefail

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

unzip -q "$archive" -d "$work/lv2"
bundle="$work/lv2/$name.lv2"

echo "--- sord_validate"
mapfile -t schemas < <(find /usr/lib/lv2 -name '*.ttl' | sort)
[ "${#schemas[@]}" -gt 20 ] || fail "the LV2 schemas are missing: install lv2-dev"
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
# The LV2 specifications give lilv the plug-in classes and their labels.
export LV2_PATH="$work/lv2:/usr/lib/lv2"
export HOME="$work/home"
lv2info "$uri" > "$work/lv2info.txt" || fail "lv2info cannot describe $uri"
cat "$work/lv2info.txt"
grep -Eq "^\s*Class:\s+Distortion" "$work/lv2info.txt" || fail "lilv does not file the plug-in as a distortion"
grep -Eq "^\s*Author Email:\s+mailto:$email$" "$work/lv2info.txt" || fail "lilv shows no mailto: address"
grep -Eq "^\s*Default$" "$work/lv2info.txt" || fail "lilv lists no preset named Default"

[ "$failures" -eq 0 ] || { echo "$failures problems" >&2; exit 1; }
echo "PASS"
