#!/usr/bin/env bash
# Loads the packed LV2 bundle with hosts that are not our code: Debian's lilv tools
# list it and its ports, and jalv instantiates and runs it under a dummy JACK server.
#
# usage: lv2_hosts.sh <lv2.zip> <plugin URI>
set -euo pipefail
if [ "${BW_SANITIZED:-0}" = 1 ]; then
    echo "SKIP: jalv is not built with the sanitizers, so it cannot load a plug-in that is"
    exit 77
fi
for tool in unzip lv2ls lv2info jalv jackd jack_lsp; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed (Debian's unzip, lilv-utils, jalv, jackd2)"; exit 77; }
done

archive=${1:?lv2.zip}
uri=${2:?plugin URI}

work=$(mktemp -d)
jack_pid=
jalv_pid=
holder_pid=
cleanup()
{
    local pids pid
    pids=$(echo $holder_pid $jalv_pid $jack_pid)
    [ -n "$pids" ] && kill $pids 2>/dev/null || true
    # A loaded machine can leave jalv or jackd stuck in their shutdown; the test has
    # already said what it found, so they get a few seconds and are then killed.
    for _ in $(seq 1 50); do
        alive=
        for pid in $pids; do
            kill -0 "$pid" 2>/dev/null && alive=1
        done
        [ -z "$alive" ] && break
        sleep 0.1
    done
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

unzip -q "$archive" -d "$work/lv2"
export LV2_PATH="$work/lv2"
export HOME="$work/home"
mkdir -p "$HOME"

echo "--- lv2ls"
lv2ls | tee "$work/lv2ls.txt"
grep -qxF "$uri" "$work/lv2ls.txt" || fail "lv2ls does not list $uri"

echo "--- lv2info"
lv2info "$uri" > "$work/lv2info.txt" || fail "lv2info cannot describe $uri"
cat "$work/lv2info.txt"
grep -q "Bundle:.*Ferrowave4.lv2" "$work/lv2info.txt" || fail "lv2info names another bundle"
audio_ports=$(grep -c "http://lv2plug.in/ns/lv2core#AudioPort" "$work/lv2info.txt" || true)
[ "$audio_ports" -eq 4 ] || fail "expected 2 audio inputs and 2 audio outputs, lv2info shows $audio_ports audio ports"
for symbol in audio_in_1 audio_in_2 audio_out_1 audio_out_2; do
    grep -Eq "Symbol: +$symbol\$" "$work/lv2info.txt" || fail "lv2info shows no port $symbol"
done
# The parameters travel as patch messages, so they are declared in the bundle's data, not as ports.
for parameter in Drive Output; do
    grep -q "rdfs:label \"$parameter\"" "$work/lv2/Ferrowave4.lv2/dsp.ttl" || fail "the bundle declares no $parameter parameter"
done

echo "--- jalv under jackd -d dummy"
# A name of its own that stays the same from run to run: JACK keeps a server's slot
# in its registry (eight at most) after a killed server, and frees it only for a
# server of the same name.
export JACK_DEFAULT_SERVER="ferrowave-lv2-hosts"
export JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -d dummy -r 48000 -p 512 > "$work/jackd.log" 2>&1 &
jack_pid=$!
for _ in $(seq 1 50); do
    jack_lsp > /dev/null 2>&1 && break
    sleep 0.1
done
jack_lsp > /dev/null 2>&1 || { cat "$work/jackd.log"; fail "the dummy JACK server did not start"; }

# jalv reads commands from standard input; keep it open while it runs.
mkfifo "$work/stdin"
sleep 60 > "$work/stdin" &
holder_pid=$!
jalv -n ferrowave "$uri" < "$work/stdin" > "$work/jalv.log" 2>&1 &
jalv_pid=$!

ports=
for _ in $(seq 1 100); do
    ports=$(jack_lsp 2>/dev/null | grep '^ferrowave:' || true)
    [ "$(echo "$ports" | grep -c .)" -ge 4 ] && break
    sleep 0.1
done
echo "$ports"
kill -0 "$jalv_pid" 2>/dev/null || { cat "$work/jalv.log"; fail "jalv exited early"; }
[ "$(echo "$ports" | grep -c .)" -ge 4 ] || { cat "$work/jalv.log"; fail "jalv did not register the plug-in's audio ports"; }

# Let the dummy driver run a few hundred blocks through the plug-in, then check it is still alive.
sleep 2
kill -0 "$jalv_pid" 2>/dev/null || { cat "$work/jalv.log"; fail "jalv died while processing"; }
cat "$work/jalv.log"
echo "PASS"
