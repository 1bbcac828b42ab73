#!/usr/bin/env bash
# Installs what is missing and builds the agent.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh build

build=${KELMON_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ -x "$build/kelmon" ]; then
    exec "$build/kelmon" "$@"
fi
echo "Built the libraries in $build; the kelmon executable does not exist yet, so there is nothing to run."
