#!/usr/bin/env bash
# Installs what is missing, builds the test tree with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. The tests run without the
# right to set the clock, so no test can move the machine's time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh test

build=${KELMON_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DKELMON_TESTS=ON -DKELMON_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# A slot left behind in a dead stack frame shows only with
# detect_stack_use_after_return.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(( $(nproc) * 2 ))

# Proof that the run left the host alone: nothing under /etc or the agent's
# folder in the real home changed, and the wall clock kept its distance from
# the boot clock (a test that set the clock would move it).
marker=$(mktemp)
clock_offset() { awk -v now="$(date +%s)" '{ printf "%d\n", now - $1 }' /proc/uptime; }
offset_before=$(clock_offset)

set +e
tsan_status=0
# The concurrency tests once more under ThreadSanitizer, which sees a data
# race even where the run happens to read consistent values. What it reports
# wholly inside the MQTT library is suppressed, each entry with its reason.
tsan_build=${KELMON_TSAN_BUILD:-$top/build-tsan}
tsan_tests=(test_inspector_manager test_device_concurrency)
tsan_options="halt_on_error=1:suppressions=$top/tests/tsan.supp"
if cmake -S "$top" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
         -DKELMON_TESTS=ON -DKELMON_SANITIZE_THREAD=ON >/dev/null \
   && cmake --build "$tsan_build" -j "$(nproc)" --target "${tsan_tests[@]}"; then
    for t in "${tsan_tests[@]}"; do
        echo "ThreadSanitizer: $t"
        if ! TSAN_OPTIONS=$tsan_options setpriv --bounding-set -sys_time --inh-caps -sys_time -- \
                "$tsan_build/tests/$t" --gtest_brief=1; then
            echo "ERROR: $t failed under ThreadSanitizer" >&2
            tsan_status=1
        fi
    done
else
    echo "ERROR: the ThreadSanitizer build failed" >&2
    tsan_status=1
fi

cd "$build"
setpriv --bounding-set -sys_time --inh-caps -sys_time -- \
    ctest --output-on-failure -j "$jobs" "$@"
status=$?
[ "$tsan_status" -eq 0 ] || status=1

set -e

home=$(getent passwd "$(id -u)" | cut -d: -f6)
touched=$(find /etc "$home/.config/kelmon" -newer "$marker" 2>/dev/null | head -n 20 || true)
rm -f "$marker"
if [ -n "$touched" ]; then
    echo "ERROR: the tests changed files they must not touch:" >&2
    echo "$touched" >&2
    status=1
fi
offset_after=$(clock_offset)
drift=$(( offset_after - offset_before ))
if [ "${drift#-}" -gt 2 ]; then
    echo "ERROR: the system clock moved by ${drift} s during the tests" >&2
    status=1
fi
exit "$status"
