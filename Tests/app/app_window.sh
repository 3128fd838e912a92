#!/usr/bin/env bash
# Starts the real installer under the test X server: its window is 600 by 600 and
# centred, a second copy runs beside it, and closing a window ends its process
# with exit code 0.
#
# usage: app_window.sh <installer executable>
set -euo pipefail
for tool in xdotool; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed (Debian's xdotool)"; exit 77; }
done

app=${1:?installer executable}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup()
{
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

export HOME="$work/home"
mkdir -p "$HOME/Music/Brindlewood"

# JUCE may replace its first window while it sets the window up, so a window
# counts once the same visible one is found twice in a row.
window_of()
{
    local pid=$1 id previous=
    for _ in $(seq 1 100); do
        id=$(xdotool search --all --onlyvisible --pid "$pid" --name '^bw_installer$' 2>/dev/null | tail -n 1 || true)
        if [ -n "$id" ] && [ "$id" = "$previous" ]; then
            echo "$id"
            return 0
        fi
        previous=$id
        sleep 0.2
    done
    return 1
}

"$app" > "$work/first.log" 2>&1 &
first=$!
pids+=("$first")
first_window=$(window_of "$first") || fail "the installer opened no window"

read -r screen_w screen_h < <(xdotool getdisplaygeometry)
# The window may be mapped a moment before its size and place reach the X server
# (a slow, sanitized build shows this); give it a few seconds to settle.
WIDTH=0 HEIGHT=0 X=0 Y=0
for _ in $(seq 1 50); do
    eval "$(xdotool getwindowgeometry --shell "$first_window" 2>/dev/null || true)"
    [ "$WIDTH" -eq 600 ] && [ "$HEIGHT" -eq 600 ] && [ "$X" -eq $(( (screen_w - 600) / 2 )) ] && break
    sleep 0.1
done
echo "window $WINDOW at $X,$Y size ${WIDTH}x$HEIGHT on a ${screen_w}x$screen_h screen"
[ "$WIDTH" -eq 600 ] && [ "$HEIGHT" -eq 600 ] || fail "the window is ${WIDTH}x$HEIGHT, not 600x600"
[ "$X" -eq $(( (screen_w - 600) / 2 )) ] && [ "$Y" -eq $(( (screen_h - 600) / 2 )) ] \
    || fail "the window is at $X,$Y, not centred"

"$app" --ignored-argument > "$work/second.log" 2>&1 &
second=$!
pids+=("$second")
second_window=$(window_of "$second") || fail "a second copy opened no window"
kill -0 "$first" || fail "starting a second copy ended the first"

for pair in "$first:$first_window" "$second:$second_window"; do
    pid=${pair%%:*}
    window=${pair##*:}
    /usr/bin/python3 "$here/xclose.py" "$window"
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "closing the window did not end process $pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "process $pid ended with exit code $status"
done

[ -f "$HOME/Music/Brindlewood/PluginManagerSettings.txt" ] || fail "no settings file was created"
echo "PASS"
