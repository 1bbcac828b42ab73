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

missing=()
for pkg in "${want[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "ERROR: installing packages needs root (run as root or with sudo)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
