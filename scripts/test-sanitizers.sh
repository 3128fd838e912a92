#!/usr/bin/env bash
# Builds every target with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs the tests as scripts/test.sh does, under Xvfb. Any report
# of either sanitizer ends the process that made it, so the test fails.
#
# RelWithDebInfo, not Debug: in Debug some tests' inputs trip JUCE's jassert on
# purpose, which would end the process just the same.
#
# Skipped, with the reason: the tests that run other programs on our plug-ins
# (jalv, Ardour's and Qtractor's scanners). Those programs are not built with the
# sanitizers, so they cannot load a plug-in that is; bw_tests loads the same LV2,
# VST3 and CLAP builds in a sanitized process instead. The user journeys run the
# sanitized installer; they wait for what each step brings about, so its slower
# pace does not fail them.
#
# usage: test-sanitizers.sh [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ] && [ "${BW_SKIP_SETUP:-0}" != 1 ]; then
    bash scripts/setup-debian.sh
fi

root=$(pwd)

# The build runs sanitized programs too: the moduleinfo tool and the test listing.
# Full stacks for every allocation (fast_unwind_on_malloc=0) cost a few per cent,
# and let a leak suppression name the call a leak comes from even when the
# allocation happened in a system library built without frame pointers.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$root/scripts/ubsan-suppressions.txt
export LSAN_OPTIONS=suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0

start=$SECONDS
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBW_SANITIZERS=ON -DBW_BUILD_TESTS=ON
cmake --build build-asan -j"${BW_JOBS:-2}"
built=$SECONDS

cd build-asan
status=0
xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24 -nolisten tcp -noreset" \
    bash -c '/usr/bin/python3 ../Tests/app/desktop_atoms.py && exec ctest --output-on-failure --no-tests=error "$@"' ctest "$@" \
    || status=$?

echo "sanitizer build: $((built - start)) s, tests: $((SECONDS - built)) s"
exit "$status"
