#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it in the foreground
# from a run folder, logging to standard error. Extra arguments go to kelmon.
#
#   KELMON_RUN_DIR  the run folder (default run in the source tree): the
#                   binary's symlink, kelmon.conf, profile.json, storage and
#                   token live there
#   KELMON_TB_URL   the ThingsBoard server written into a new kelmon.conf
#                   (default localhost:1884); an existing file is kept as is
#   KELMON_BUILD    the build folder (default build)
#
# When nothing listens on 127.0.0.1:1883, a mosquitto of our own serves as the
# management and device broker until the agent ends; its management topics
# are the agent's user's alone (scripts/broker.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
run=${KELMON_RUN_DIR:-$top/run}
mkdir -p "$run"
run=$(cd "$run" && pwd)
cd "$top"

bash scripts/setup.sh build

build=${KELMON_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ ! -x "$build/kelmon" ]; then
    echo "Built the libraries in $build; the kelmon executable does not exist yet, so there is nothing to run."
    exit 0
fi

# kelmon works in the folder of its own executable, so a symlink there keeps
# the configuration, storage and token in the run folder.
ln -sfn "$(cd "$build" && pwd)/kelmon" "$run/kelmon"

# kelmon.conf holds the brokers' and the FTP passwords, profile.json the
# provisioning secret: both are root's alone from the first byte on.
umask_before=$(umask)
umask 077

# The agent takes a configuration file whole (a missing key reads as empty,
# not as its default), so a new file holds every key: the built-in defaults
# but for the brokers, the server, the device name, the profile and folders
# inside the run folder.
if [ ! -e "$run/kelmon.conf" ]; then
    cat >"$run/kelmon.conf" <<EOF
{
    "mqtt": {
        "url": "localhost:1883",
        "username": "",
        "password": "",
        "base": "vorn/device",
        "keepAliveSec": 60
    },
    "device": {
        "url": "localhost:1883",
        "username": "",
        "password": "",
        "deviceUuid": "\$(cat /etc/serialnumber 2>/dev/null || cat /etc/machine-id)"
    },
    "thingsboard": {
        "url": "${KELMON_TB_URL:-localhost:1884}",
        "storage": "./storage",
        "profile": "./profile.json",
        "txDelayMaxSec": 0,
        "mqttReconnectDelayMaxSec": 0,
        "rebootAfterDisconnectSec": 0
    },
    "update": {
        "storage": "./storage",
        "staging": "./staging",
        "ftpUrl": "",
        "ftpMode": "auto",
        "ftpIntervalSec": 1800,
        "ftpTimeoutSec": 300,
        "allowDowngrade": false,
        "installOnDownload": false,
        "rebootAfterUpdate": false,
        "downloadIntervalMin": 0,
        "downloadMaxRetries": 0
    },
    "inspector": {
        "storage": "./storage",
        "staging": "./staging",
        "statsUpdateIntervalSec": 60,
        "netstatUpdateIntervalSec": 60,
        "ntpUpdateIntervalSec": 0,
        "logUploadIntervalHours": 1,
        "logUploadSplitHours": 1,
        "logUploadLevel": 7,
        "logUploadUrl": "",
        "logFtpMode": "auto"
    },
    "clock": {
        "syncSec": 0
    }
}
EOF
    echo "Wrote $run/kelmon.conf (ThingsBoard server ${KELMON_TB_URL:-localhost:1884})"
elif [ -n "${KELMON_TB_URL:-}" ]; then
    echo "Keeping $run/kelmon.conf: KELMON_TB_URL applies to a new file only (edit thingsboard/url there)"
fi

# The provisioning key and secret of the server's device profile go here.
if [ ! -e "$run/profile.json" ]; then
    cat >"$run/profile.json" <<EOF
{
    "deviceKey": "",
    "deviceSecret": "",
    "name": "",
    "updateIntervalSec": 60,
    "updatePolicy": "default"
}
EOF
fi
umask "$umask_before"

# Files of an older run.sh were readable by every user.
for file in "$run/kelmon.conf" "$run/profile.json"; do
    if [ -f "$file" ] && [ ! -L "$file" ] && [ -n "$(find "$file" -perm /077)" ]; then
        chmod go= "$file"
        echo "Closed $file to other users: it holds secrets"
    fi
done

broker_up() { (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; }

if ! broker_up; then
    # Whoever may publish on the management topics commands root: this
    # broker gives them to the agent's own user alone (see broker.sh).
    bash scripts/broker.sh "$run"
    mosquitto -c "$run/mosquitto.conf" &
    broker=$!
    trap 'kill "$broker" 2>/dev/null; wait "$broker" 2>/dev/null || true' EXIT
    for _ in $(seq 50); do
        broker_up && break
        kill -0 "$broker" 2>/dev/null || break
        sleep 0.1
    done
    if ! broker_up; then
        echo "ERROR: mosquitto did not start on 127.0.0.1:1883" >&2
        exit 1
    fi
    echo "Started mosquitto on 127.0.0.1:1883 (pid $broker); the management topics need the mqtt credentials of $run/kelmon.conf"
else
    echo "Using the broker that listens on 127.0.0.1:1883: whoever may publish on its management topics commands root"
fi

cd "$run"
./kelmon -e "$@"
