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
# A mosquitto of our own serves as the management and device broker until the
# agent ends (scripts/broker.sh): the agent and trusted clients log in on
# 127.0.0.1:883, a port only root may open, and device applications use
# 127.0.0.1:1883. When that broker cannot start, or ends, so does the agent:
# it never hands its password to a listener another user could have opened.
# When another program holds either port, the error names it. TERM, HUP and
# INT (Ctrl-C) end the agent, then the broker, quietly with status 0; the
# agent and the broker end with this script however it ends. One agent at a
# time runs from a run folder.
set -euo pipefail
# Every folder made from here on is 0755 and no file is writable by others,
# whatever umask we were started with; the secrets below get 0600.
umask 022
top=$(cd "$(dirname "$0")/.." && pwd)
run=${KELMON_RUN_DIR:-$top/run}
mkdir -p -m 0755 "$run"
# The folder itself, not a link that could later point elsewhere.
run=$(cd -P "$run" && pwd -P)
cd "$top"
. scripts/folders.sh

# root runs what it finds in the run folder: nobody else may write there,
# nor swap the folder through one above it.
if [ "$(stat -c %u "$run")" != "$(id -u)" ]; then
    echo "ERROR: $run belongs to another user: run the agent from a folder of $(id -un)'s" >&2
    exit 1
fi
if parent=$(open_parent "$run"); then
    echo "ERROR: $parent, above the run folder $run, belongs to another user or others may write it, who could" \
         "swap the run folder for one of theirs, whose kelmon root would run: use a run folder (KELMON_RUN_DIR)" \
         "whose every parent is root's and closed to others" >&2
    exit 1
fi
if [ -n "$(find "$run" -maxdepth 0 -perm /022)" ]; then
    chmod go-w "$run"
    echo "Closed $run to writes by other users"
fi
# Closing the folder keeps out what comes next, not what others left while
# it was open (a link where root writes, a storage folder of theirs).
if left=$(foreign_entries "$run"); then
    printf 'ERROR: %s holds what another user owns, or a folder others may write, where root would read, write or run:\n%s\nLook at what they are, delete them, then start run.sh again.\n' \
        "$run" "$left" >&2
    exit 1
fi
for file in "$run/kelmon.conf" "$run/profile.json"; do
    if [ -e "$file" ] && [ "$(stat -L -c %u "$file")" != "$(id -u)" ]; then
        echo "ERROR: $file belongs to another user, who could have written anything there: delete it to start afresh" >&2
        exit 1
    fi
done

# The lock is held as long as the agent or its broker runs, by whoever
# started them: a stop of this script alone cannot let a second agent in.
# flock takes a lock on any descriptor, one opened for reading too: nobody
# else may open the file at all. One an older run.sh left open to others
# (or anything else standing there) is replaced, unless somebody holds it.
lock=$run/run.lock
if [ -L "$lock" ] || { [ -e "$lock" ] && { [ ! -f "$lock" ] || [ "$(stat -c %u "$lock")" != "$(id -u)" ] \
                                          || [ -n "$(find "$lock" -maxdepth 0 -perm /077)" ]; }; }; then
    if [ -f "$lock" ] && [ ! -L "$lock" ] && ! flock -n "$lock" true; then
        echo "ERROR: $lock is held, and other users may open it: if no agent runs from $run (pid" \
             "$(head -c 20 "$lock" | tr -cd 0-9)), another user holds it: delete it, then start again" >&2
        exit 1
    fi
    rm -f "$lock"
    echo "Replaced $lock, which other users could open"
fi
umask 077
exec 9>>"$lock"
umask 022
if ! flock -n 9; then
    echo "ERROR: an agent already runs from $run (pid $(cat "$lock" 2>/dev/null)): stop it first" >&2
    exit 1
fi
echo $$ >"$lock"

bash scripts/setup.sh build

# root builds there and runs the kelmon it finds there through the run
# folder's link: the same holds for the build folder as for the run folder.
build=${KELMON_BUILD:-build}
mkdir -p -m 0755 "$build"
build=$(cd -P "$build" && pwd -P)
why=
if [ "$(stat -c %u "$build")" != "$(id -u)" ] || [ -n "$(find "$build" -maxdepth 0 -perm /022)" ]; then
    why="it belongs to another user or others may write it"
elif parent=$(open_parent "$build"); then
    why="$parent, above it, belongs to another user or others may write it"
elif left=$(foreign_entries "$build"); then
    why="it holds what another user owns, or a folder others may write: $(tr '\n' ' ' <<<"$left")"
fi
if [ -n "$why" ]; then
    echo "ERROR: the build folder $build: $why, who could replace the kelmon that root builds and runs: use a" \
         "build folder (KELMON_BUILD) that is root's and closed to others, as is every folder above it" >&2
    exit 1
fi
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
        "url": "localhost:883",
        "username": "",
        "password": "",
        "base": "vorn/device",
        "keepAliveSec": 60
    },
    "device": {
        "url": "localhost:883",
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

# The server gets the provisioning secret and commands the agent: on a local
# port above 1023, that is whoever listens there first.
/usr/bin/python3 - "$run/kelmon.conf" <<'PYTHON'
import json
import sys

try:
    with open(sys.argv[1], encoding="utf-8") as f:
        url = json.load(f)["thingsboard"]["url"]
except (OSError, ValueError, KeyError, TypeError):
    sys.exit(0)
if not isinstance(url, str):
    sys.exit(0)
address = url.split("://", 1)[-1].split("/", 1)[0]
host, colon, port = address.rpartition(":")
if not colon or host.endswith(":") or "]" in port:
    host, port = address, "1883"
host = host.strip("[]").lower()
local = host in ("localhost", "::1", "0.0.0.0", "::") or host.startswith("127.")
if local and (not port.isdigit() or int(port) >= 1024):
    print("NOTE: the ThingsBoard server %s is a local port any user could serve: whoever listens there "
          "first gets the provisioning key and secret and commands this agent as its server" % url)
PYTHON

port=883
device_port=1883
agent=
broker=
broker_dir=$run
starting=
stopping=
# The agent goes first, so that it never sees its broker gone.
end_all() {
    local pid
    for pid in $agent $broker; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$broker_dir" != "$run" ]; then
        rm -rf "$broker_dir"
    fi
}
trap end_all EXIT
# A signal that comes while the broker or the agent is being started, before
# its pid is known, is acted on once it is.
stop() {
    stopping=1
    if [ -n "$agent" ]; then
        kill -TERM "$agent" 2>/dev/null || true
    elif [ -z "$starting" ]; then
        exit 1
    fi
}
trap stop TERM HUP INT
# Starts a command in the background, in a session of its own: Ctrl-C at the
# terminal reaches this script alone, which ends the agent before its broker.
# Each gets TERM should this script end before it could end them in turn
# (set by the last setpriv: a change of user clears it).
start() {
    starting=1
    setsid "$@" &
}
started() {
    starting=
    if [ -n "$stopping" ]; then
        [ -n "$agent" ] || exit 1
        kill -TERM "$agent" 2>/dev/null || true
    fi
}

# Who holds a TCP port on this machine besides our broker, one line each
# (a program listening on IPv4 and IPv6 once).
holders() {
    local port=$1 listeners pid name user unit
    listeners=$(ss -Hltnp "sport = :$port")
    if [ -n "$listeners" ] && grep -qv 'pid=' <<<"$listeners"; then
        echo "  a program that ss -ltnp shows no process of (another container's?): find it and end it"
    fi
    for pid in $(grep -o 'pid=[0-9]*' <<<"$listeners" | cut -d= -f2 | sort -un); do
        [ "$pid" != "$broker" ] || continue
        name=$(tr -cd '[:alnum:]._+-' </proc/"$pid"/comm 2>/dev/null || true)
        user=$(ps -o user= -p "$pid" 2>/dev/null | tr -cd '[:alnum:]._-' || true)
        unit=$(grep -o 'system\.slice/[A-Za-z0-9@._-]*\.service' /proc/"$pid"/cgroup 2>/dev/null \
                   | head -n 1 | cut -d/ -f2 || true)
        if [ "$name" = systemd ]; then
            # A service manager listens there for a socket unit, and would
            # start its service at the first connection: the unit is what
            # to switch off; ending the manager is no answer (pid 1 is the
            # system itself).
            if [ "$pid" = 1 ]; then
                unit=$(systemctl list-sockets --no-legend --full 2>/dev/null \
                           | awk -v port=":$port" \
                                 'substr($1, length($1) - length(port) + 1) == port { print $2; exit }' \
                           | tr -cd '[:alnum:]@._:-' || true)
                echo "  systemd (pid 1), for its socket unit ${unit:-that \"systemctl list-sockets\" names}: stop it" \
                     "for good with \"systemctl disable --now ${unit:-<unit>}\", or move its ListenStream to another port"
            else
                echo "  systemd (pid $pid), the service manager of user ${user:-?}, for a socket unit of theirs: as" \
                     "${user:-that user}, \"systemctl --user list-sockets\" names it and" \
                     "\"systemctl --user disable --now <unit>\" stops it for good"
            fi
        elif [ -n "$unit" ]; then
            echo "  ${name:-?} (pid $pid, user ${user:-?}) of the system service $unit: stop it for good with" \
                 "\"systemctl disable --now $unit\", or move its listener to another port"
        else
            echo "  ${name:-?} (pid $pid, user ${user:-?}): end it (kill $pid), or move it to another port"
        fi
    done
}

# Whoever may publish on the management topics commands root: this broker
# gives them to the agent's own user alone (see broker.sh). It never runs as
# root: where its account cannot reach the run folder (a checkout under
# /root), its files go to a folder of their own while it runs.
if [ "$(id -u)" -eq 0 ] && id mosquitto >/dev/null 2>&1 \
   && ! setpriv --reuid=mosquitto --regid="$(id -g mosquitto)" --clear-groups -- test -x "$run" 2>/dev/null; then
    broker_dir=$(mktemp -d --tmpdir kelmon-broker.XXXXXX)
    echo "The broker's account mosquitto cannot reach $run: its files are in $broker_dir while it runs"
fi
bash scripts/broker.sh "$run" "$port" "$device_port" "$broker_dir"
if grep -qx "user mosquitto" "$broker_dir/mosquitto.conf"; then
    # As root, mosquitto would give up root before it opens its listeners:
    # its own account gets the one right to open the low port instead.
    start setpriv --reuid=mosquitto --regid="$(id -g mosquitto)" --init-groups --pdeathsig TERM \
        --inh-caps=+net_bind_service --ambient-caps=+net_bind_service -- mosquitto -c "$broker_dir/mosquitto.conf"
else
    start setpriv --pdeathsig TERM -- mosquitto -c "$broker_dir/mosquitto.conf"
fi
broker=$!
started

# Every listener of its configuration is the broker's own, on both ports,
# not a listener somebody opened before.
listeners=$(grep -c '^listener ' "$broker_dir/mosquitto.conf")
ours() {
    [ "$(ss -Hltnp "( sport = :$port or sport = :$device_port )" | grep -c "pid=$broker,")" -eq "$listeners" ]
}
# A broker that could not listen has ended; until this shell waits for it,
# it stays a zombie, which kill -0 still finds.
running() {
    local stat
    stat=$(cat /proc/"$1"/stat 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}
for _ in $(seq 100); do
    ours && break
    running "$broker" || break
    sleep 0.1
done
if ! ours; then
    for number in "$port" "$device_port"; do
        held=$(holders "$number")
        if [ -n "$held" ]; then
            what="where the agent and trusted clients log in"
            [ "$number" = "$port" ] || what="where device applications connect"
            printf 'ERROR: port %s (%s) is held by another program, so our broker cannot listen there:\n%s\nThen start run.sh again.\n' \
                "$number" "$what" "$held" >&2
        fi
    done
    echo "ERROR: mosquitto did not start on 127.0.0.1:$port and 127.0.0.1:$device_port (see its messages above)" >&2
    exit 1
fi
echo "Started mosquitto (pid $broker): the agent and trusted clients log in on 127.0.0.1:$port with the mqtt credentials of $run/kelmon.conf; device applications use 127.0.0.1:$device_port"

cd "$run"
start setpriv --pdeathsig TERM -- ./kelmon -e "$@"
agent=$!
echo "$agent" >"$run/run.lock"
started

ended=
status=0
while [ -z "${ended:-}" ]; do
    wait -n -p ended "$agent" "$broker" && status=0 || status=$?
done
if [ "$ended" = "$broker" ]; then
    broker=
    echo "ERROR: the broker ended: ending the agent, which would otherwise log in wherever its port is served next" >&2
    kill -TERM "$agent" 2>/dev/null || true
    wait "$agent" 2>/dev/null || true
    agent=
    exit 1
fi
agent=
# The agent ends by the TERM a stop sends it: that is a clean stop.
if [ -n "$stopping" ] && [ "$status" -eq 143 ]; then
    status=0
fi
exit "$status"
