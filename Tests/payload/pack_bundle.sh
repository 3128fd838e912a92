#!/usr/bin/env bash
# The packing step: a maker's own bundle is packed in the installer's entry order,
# and a missing or misnamed bundle stops the build with a message naming it.
#
# usage: pack_bundle.sh <scripts/pack-bundle.sh>
set -euo pipefail

pack=${1:?pack-bundle.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

# A bundle of another product, laid out like a VST3 bundle.
bundle="$work/MyPlugin.vst3"
mkdir -p "$bundle/Contents/x86_64-linux" "$bundle/Contents/Resources"
echo "library" > "$bundle/Contents/x86_64-linux/MyPlugin.so"
echo '{ "Version": "1.0.0" }' > "$bundle/Contents/Resources/moduleinfo.json"
echo "notes" > "$bundle/Contents/Resources/README.txt"

bash "$pack" "$bundle" "MyPlugin.vst3" "$work/out/vst3.zip"
listed=$(unzip -Z1 "$work/out/vst3.zip" | tr '\n' ' ')
expected="MyPlugin.vst3/ MyPlugin.vst3/Contents/ MyPlugin.vst3/Contents/x86_64-linux/ MyPlugin.vst3/Contents/x86_64-linux/MyPlugin.so MyPlugin.vst3/Contents/Resources/ MyPlugin.vst3/Contents/Resources/README.txt MyPlugin.vst3/Contents/Resources/moduleinfo.json "
[ "$listed" = "$expected" ] || fail "entries: $listed"

if bash "$pack" "$work/missing.vst3" "MyPlugin.vst3" "$work/out/x.zip" 2> "$work/err"; then
    fail "a missing bundle was packed"
fi
grep -q "missing.vst3 does not exist" "$work/err" || fail "no message for a missing bundle: $(cat "$work/err")"

if bash "$pack" "$bundle" "OtherName.vst3" "$work/out/y.zip" 2> "$work/err"; then
    fail "a misnamed bundle was packed"
fi
grep -q "is named 'MyPlugin.vst3', but the installer installs it as 'OtherName.vst3'" "$work/err" \
    || fail "no message for a misnamed bundle: $(cat "$work/err")"
[ ! -e "$work/out/y.zip" ] || fail "an archive was written for a misnamed bundle"

# A product name with spaces: packed under the name the installer looks for, the
# first space turned into "_", with the names inside the bundle kept.
spaced="$work/My Plugin X.vst3"
mkdir -p "$spaced/Contents/x86_64-linux"
echo "library" > "$spaced/Contents/x86_64-linux/My Plugin X.so"
bash "$pack" "$spaced" "My Plugin X.vst3" "$work/out/spaced.zip"
listed=$(unzip -Z1 "$work/out/spaced.zip" | tr '\n' '|')
expected="My_Plugin X.vst3/|My_Plugin X.vst3/Contents/|My_Plugin X.vst3/Contents/x86_64-linux/|My_Plugin X.vst3/Contents/x86_64-linux/My Plugin X.so|"
[ "$listed" = "$expected" ] || fail "entries of a spaced name: $listed"

echo PASS
