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
tsan_processes=0
# Every binary where threads meet runs once more under ThreadSanitizer, the
# agent tests with the agent they start: it sees a data race even where the
# run happens to read consistent values, and a lock order that could
# deadlock even where the run did not. Each process writes its reports to a
# file of its own, so that the agent's count too; none may come. What lies
# wholly inside a library is suppressed, each entry with its reason. The
# device data burst and the agent's link tests are left out: under
# ThreadSanitizer the burst's thousands of messages and the flood of
# oversized ones take longer than any test may (the broker's queue still
# holds the flood a minute later), and the device link's locks run under it
# in the other device and agent tests.
tsan_build=${KELMON_TSAN_BUILD:-$top/build-tsan}
tsan_tests=(test_signal test_timer test_semaphore test_service test_msgservice test_shell test_datetime
            test_serial_runner test_clock_manager test_clock_gps test_clock_tb test_clock_ntp
            test_update_tb_source test_update_sources test_update_ftp test_update_updater
            test_update_check test_update_installer
            test_mqtt_wrapper test_mqtt_client test_mqtt_client_log
            test_tb_client test_tb_connector test_tb_provision
            test_inspector_manager test_inspector_ntp
            test_device_client test_device_concurrency
            test_agent test_agent_commands test_agent_updates test_agent_secrets test_agent_rebuild
            test_agent_behaviour test_agent_saves test_agent_ntp test_agent_private test_agent_stall
            test_agent_clock)
tsan_reports=$(mktemp -d)
tsan_options="halt_on_error=0:second_deadlock_stack=1:log_path=$tsan_reports/tsan:suppressions=$top/tests/tsan.supp"
if cmake -S "$top" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
         -DKELMON_TESTS=ON -DKELMON_SANITIZE_THREAD=ON >/dev/null \
   && cmake --build "$tsan_build" -j "$(nproc)" --target "${tsan_tests[@]}" kelmon_under_test; then
    labels=$(IFS='|'; echo "${tsan_tests[*]}")
    echo "ThreadSanitizer: ${#tsan_tests[@]} test binaries"
    if ! (cd "$tsan_build" && TSAN_OPTIONS=$tsan_options \
              setpriv --bounding-set -sys_time --inh-caps -sys_time -- \
              ctest --output-on-failure -j "$(nproc)" -L "^($labels)\$" -E 'BurstOfChangesLosesNoKey'); then
        echo "ERROR: tests failed under ThreadSanitizer" >&2
        tsan_status=1
    fi
    tsan_processes=$(ls "$tsan_reports" | wc -l)
    if [ "$tsan_processes" -gt 0 ]; then
        echo "ERROR: ThreadSanitizer reported in $tsan_processes processes:" >&2
        cat "$tsan_reports"/* | head -n 400 >&2
        tsan_status=1
    fi
else
    echo "ERROR: the ThreadSanitizer build failed" >&2
    tsan_status=1
fi
rm -rf "$tsan_reports"

cd "$build"
setpriv --bounding-set -sys_time --inh-caps -sys_time -- \
    ctest --output-on-failure -j "$jobs" "$@"
status=$?
asan_status=$status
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

# One line for the whole run, last: the ThreadSanitizer stage ran first, and
# its failure would otherwise sit far above ctest's own summary.
outcome() { [ "$1" -eq 0 ] && echo passed || echo failed; }
summary="kelmon tests: ASan/UBSan stage $(outcome "$asan_status"), ThreadSanitizer stage $(outcome "$tsan_status")"
summary+=" ($tsan_processes processes reported)"
[ -z "$touched" ] && [ "${drift#-}" -le 2 ] || summary+=", the host was changed"
echo "$summary"
exit "$status"
