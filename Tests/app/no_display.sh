#!/usr/bin/env bash
# Starts the real installer where it can have no window: with DISPLAY naming a
# display nobody serves ("unserved"), or with DISPLAY unset in a network namespace
# of its own, so that no display :0 of this machine is in reach ("unset"). It must
# say why on standard error and end with exit code 1, neither crash nor hang.
# Where the namespace cannot be made, it says so and ends with 77 (skipped).
#
# usage: no_display.sh <installer executable> unserved|unset
set -euo pipefail

app=${1:?installer executable}
case=${2:?unserved or unset}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

expect_refusal()
{
    local what=$1 expected=$2 status=0
    shift 2
    timeout 30 "$@" > /dev/null 2> "$work/err" || status=$?
    echo "$what: exit code $status, standard error: $(cat "$work/err")"
    [ "$status" -eq 1 ] || fail "$what: exit code $status, not 1"
    grep -qF "bw_installer: $expected" "$work/err" || fail "$what: standard error does not say '$expected'"
}

if [ "$case" = unset ]; then
    if [ -e /tmp/.X11-unix/X0 ]; then
        echo "SKIPPED: a display :0 may be in reach here"
        exit 77
    fi
    if ! unshare -rn true 2> /dev/null; then
        echo "SKIPPED: cannot make a network namespace here (unshare -rn)"
        exit 77
    fi
    expect_refusal "DISPLAY unset" "DISPLAY is not set" unshare -rn env -u DISPLAY "$app"
    echo "PASS"
    exit 0
fi

unused=
for n in $(seq 900 999); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && ! grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix; then
        unused=$n
        break
    fi
done
[ -n "$unused" ] || fail "no unused display number"

expect_refusal "DISPLAY :$unused" "cannot open the X display \":$unused\"" env DISPLAY=":$unused" "$app"
echo "PASS"
