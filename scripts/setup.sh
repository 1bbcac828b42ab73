#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, only those missing.
# Usage: scripts/setup.sh [build|test]   (test also brings the test peers)
set -euo pipefail

want=(g++ cmake ninja-build pkg-config
      nlohmann-json3-dev libpaho-mqttpp-dev libpaho-mqtt-dev
      libcurl4-openssl-dev libsqlitecpp-dev libsqlite3-dev libssl-dev
      mosquitto python3
      tar gzip unzip xz-utils gawk util-linux procps iproute2)
if [ "${1:-build}" = test ]; then
    # Beside the test libraries, what the tests and their fixtures run: the
    # mosquitto clients, the Python peers and zip for the package archives.
    want+=(libgtest-dev libgmock-dev mosquitto-clients python3 python3-pyftpdlib python3-paho-mqtt zip)
fi

# The status of every wanted package at once; one dpkg-query does not know
# is missing as well.
installed=$(dpkg-query --show --showformat='${Package}\t${Status}\n' "${want[@]}" 2>/dev/null || true)
missing=()
for pkg in "${want[@]}"; do
    if ! grep -qx "$pkg	install ok installed" <<<"$installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "ERROR: installing packages needs root (run as root or with sudo)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# Installing mosquitto enables and starts the system's own broker, whose
# stock configuration listens on localhost:1883: the device port of the
# broker that run.sh starts for the agent, which then could not start. The
# system's broker is switched off when we installed it, or when it runs as
# the package left it (its configuration file as shipped, nothing added in
# conf.d); one configured by somebody is theirs, and run.sh names it should
# it hold a port the agent needs. Only for run.sh (build): the tests need no
# port of the system's, and test.sh leaves its services alone.
# The system's configuration folder (the tests point this at one of theirs).
etc=${KELMON_SYSTEM_ETC:-/etc}
stock_mosquitto() {
    local sum
    sum=$(dpkg-query --status mosquitto 2>/dev/null \
              | awk '$1 == "/etc/mosquitto/mosquitto.conf" { print $2 }' || true)
    [ -n "$sum" ] \
        && [ "$(md5sum <"$etc/mosquitto/mosquitto.conf" 2>/dev/null | cut -d' ' -f1)" = "$sum" ] \
        && [ -z "$(find "$etc/mosquitto/conf.d" -maxdepth 1 -name '*.conf' 2>/dev/null | head -n 1)" ]
}
if [ "${1:-build}" = build ] && command -v systemctl >/dev/null 2>&1 \
   && [ "$(systemctl is-enabled mosquitto.service 2>/dev/null || true)" = enabled ]; then
    if printf '%s\n' "${missing[@]}" | grep -qx mosquitto || stock_mosquitto; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "NOTE: the system's mosquitto.service holds 127.0.0.1:1883, which the agent's broker needs:" \
                 "run this as root to switch it off" >&2
        else
            why="it listens on 127.0.0.1:1883, which run.sh's broker needs"
            back="\"systemctl enable --now mosquitto.service\" brings it back"
            if systemctl disable --now mosquitto.service 2>/dev/null; then
                echo "Disabled and stopped the system's mosquitto.service ($why); $back"
            elif systemctl disable mosquitto.service; then
                # Where systemd does not run (a container), nothing started it.
                echo "Disabled the system's mosquitto.service ($why); $back"
            else
                echo "WARNING: could not disable the system's mosquitto.service ($why)" >&2
            fi
        fi
    fi
fi
