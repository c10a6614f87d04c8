#!/usr/bin/env bash
# Installs what the project needs, builds nimbra_updater and runs the service in the foreground
# on its embedded defaults: the machine root $NIMBRA_MACHINE_ROOT (by default
# ~/.local/share/nimbra/machine), the local API on the first free port of 127.0.0.1:9100-9109
# and the file server on 9180-9189. Ctrl+C (or SIGTERM) stops it cleanly.
#   ./run.sh                 the service, with a demo update channel on 127.0.0.1:9190
#                            (NIMBRA_DEMO_CHANNEL_PORT)
#   ./run.sh <switches...>   the program with these switches instead (--install, --uninstall...)
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh

nimbra_install_packages
NIMBRA_BUILD_TARGET=nimbra_updater nimbra_build build

# Logging on for the programs of this build (the feature file is read from the folders above the
# executable's), with the service's own channels on the console.
if [ ! -e build/features.cfg ]; then
  printf 'logging_enabled = true\n' > build/features.cfg
  chmod 644 build/features.cfg
fi
export NIMBRA_MACHINE_ROOT="${NIMBRA_MACHINE_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/nimbra/machine}"
logging_json="$NIMBRA_MACHINE_ROOT/C/ProgramData/Vexo/logging.json"
if [ ! -e "$logging_json" ]; then
  mkdir -p "$(dirname "$logging_json")"
  printf '{"console": ["service_windows", "updater_core", "vexo_api", "pipeline", "provider_updates"]}\n' > "$logging_json"
fi

if [ $# -gt 0 ]; then
  echo "machine root: $NIMBRA_MACHINE_ROOT"
  exec build/vexo/updater/nimbra_updater "$@"
fi

# The service gets a demo update channel (builds 100 and 200, signed with a key made for it) on
# 127.0.0.1:$NIMBRA_DEMO_CHANNEL_PORT; its settings in the machine root name that host and key.
port="${NIMBRA_DEMO_CHANNEL_PORT:-9190}"
scripts/serve_update_channel.py "$NIMBRA_MACHINE_ROOT" build/demo_channel --port "$port" 2>/dev/null > build/demo_channel.out &
channel_pid=$!
trap 'kill "$channel_pid" 2>/dev/null; wait "$channel_pid" 2>/dev/null' EXIT
until grep -q '^serving ' build/demo_channel.out 2>/dev/null; do
  kill -0 "$channel_pid" 2>/dev/null || { echo "the demo update channel could not be served on port $port" >&2; exit 1; }
  sleep 0.2
done
echo "demo update channel: $(sed -n 's/^serving //p' build/demo_channel.out)"
echo "machine root: $NIMBRA_MACHINE_ROOT"
build/vexo/updater/nimbra_updater --run-as-service
