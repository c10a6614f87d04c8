#!/usr/bin/env bash
# Installs what the project needs, builds nimbra_updater and runs the service in the foreground
# on its embedded defaults: the machine root $NIMBRA_MACHINE_ROOT (by default
# ~/.local/share/nimbra/machine), the local API on the first free port of 127.0.0.1:9100-9109
# and the file server on 9180-9189. Ctrl+C (or SIGTERM) stops it cleanly.
#   ./run.sh                 the service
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
  printf '{"console": ["service_windows", "updater_core", "vexo_api"]}\n' > "$logging_json"
fi
# The demo update channel is served here once the update channel's fixture generator and the
# updates endpoint have landed.

[ $# -gt 0 ] || set -- --run-as-service
echo "machine root: $NIMBRA_MACHINE_ROOT"
exec build/vexo/updater/nimbra_updater "$@"
