#!/usr/bin/env bash
# Installs what the project needs, builds nimbra_updater and runs it in the foreground on its
# embedded defaults; usage below says what each option does.
set -euo pipefail
cd "$(dirname "$0")"

default_root="${XDG_DATA_HOME:-$HOME/.local/share}/nimbra/machine"
usage() {
  cat <<EOF
Usage: ./run.sh [--demo-client | --run-as-service | --install | --uninstall [--full] | --shadow ...]

Installs the Debian packages the project needs (with sudo when not root), builds
build/vexo/updater/nimbra_updater and runs it in the foreground in the machine root
\$NIMBRA_MACHINE_ROOT, here ${NIMBRA_MACHINE_ROOT:-$default_root}.

  (no option)       the service, with a demo update channel (builds 100 and 200) on
                    127.0.0.1:${NIMBRA_DEMO_CHANNEL_PORT:-9190} (NIMBRA_DEMO_CHANNEL_PORT chooses the port); the API
                    listens on the first free port of 127.0.0.1:9100-9109, the file server
                    on 9180-9189; Ctrl+C (or SIGTERM) stops it cleanly
  --demo-client     the whole road once, in a fresh machine root (build/demo/machine): the
                    service in the background, scripts/follow_update.py following an update
                    through the API to its install, the service started again on the new build,
                    the client checking it; exits 0 when all went through
  --run-as-service  the service alone, without the demo update channel
  --install         the program's install of the build it belongs to
  --uninstall       the program's uninstall (--full: the product's data too)
  --shadow ...      the program run from a checked copy in a private temporary folder, with the
                    switches that follow
  -h, --help        this text
EOF
}
refuse() {
  echo "run.sh: $1" >&2
  usage >&2
  exit 2
}
case "${1:-}" in
  "" | --demo-client | --run-as-service | --install) [ $# -le 1 ] || refuse "$1 takes no further options" ;;
  --uninstall) [ $# -eq 1 ] || { [ $# -eq 2 ] && [ "$2" = --full ]; } || refuse "--uninstall takes only --full" ;;
  --shadow) ;;
  -h | --help) usage; exit 0 ;;
  *) refuse "unknown option: $1" ;;
esac

demo_client=false
if [ "${1:-}" = "--demo-client" ]; then
  demo_client=true
  shift
  rm -rf build/demo
  export NIMBRA_MACHINE_ROOT="$PWD/build/demo/machine"
fi

source scripts/packages.sh
nimbra_install_packages
NIMBRA_BUILD_TARGET=nimbra_updater nimbra_build build

# Logging on for the programs of this build (the feature file is read from the folders above the
# executable's), with the service's own channels on the console.
if [ ! -e build/features.cfg ]; then
  printf 'logging_enabled = true\n' > build/features.cfg
  chmod 644 build/features.cfg
fi
export NIMBRA_MACHINE_ROOT="${NIMBRA_MACHINE_ROOT:-$default_root}"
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
program="$PWD/build/vexo/updater/nimbra_updater"
# The program stands in for the demo builds' own updater, so that a ready build can be installed.
scripts/serve_update_channel.py "$NIMBRA_MACHINE_ROOT" build/demo_channel --port "$port" --updater "$program" \
  2>/dev/null > build/demo_channel.out &
channel_pid=$!
trap 'kill "$channel_pid" 2>/dev/null; wait "$channel_pid" 2>/dev/null' EXIT
until grep -q '^serving ' build/demo_channel.out 2>/dev/null; do
  kill -0 "$channel_pid" 2>/dev/null || { echo "the demo update channel could not be served on port $port" >&2; exit 1; }
  sleep 0.2
done
echo "demo update channel: $(sed -n 's/^serving //p' build/demo_channel.out)"
echo "machine root: $NIMBRA_MACHINE_ROOT"
if ! $demo_client; then
  build/vexo/updater/nimbra_updater --run-as-service
  exit
fi

# The demo: the service in the background (its log in build/demo/service-<n>.log), the client in front.
service_pid=""
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}
trap 'stop_service; kill "$channel_pid" 2>/dev/null; wait "$channel_pid" 2>/dev/null' EXIT
start_service() {
  local log="build/demo/service-$1.log"
  "$program" --run-as-service 2> "$log" &
  service_pid=$!
  api_port=""
  until [ -n "$api_port" ]; do
    kill -0 "$service_pid" 2>/dev/null || { echo "the service ended at start; see $log" >&2; exit 1; }
    sleep 0.2
    api_port="$(sed -n 's/.*Server now listening on port \([0-9]*\)\.\.\..*/\1/p' "$log" | head -n 1)"
  done
  echo "service $1 listening on 127.0.0.1:$api_port (log: $log)"
}
start_service 1
scripts/follow_update.py --port "$api_port"
# The new build's installer works on its own; once its record names the offered version and it
# has ended, the service starts again.
read -r offered version < <(/usr/bin/python3 -c 'import json, sys; u = json.load(open(sys.argv[1])); print(u["buildId"], u["version"])' \
  build/demo_channel/pipeline/v1/update/kelda7/win/public/update.json)
recorded_version() {
  /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("product", {}).get("version", ""))' \
    "$NIMBRA_MACHINE_ROOT/C/ProgramData/NIMBRA/installation.json" 2>/dev/null || true
}
for _ in $(seq 600); do
  if [ "$(recorded_version)" = "$version" ] && ! pgrep -f -x "$program --install" > /dev/null; then break; fi
  sleep 0.2
done
echo "installed: $(recorded_version) (the installation record)"
stop_service
start_service 2
scripts/follow_update.py --port "$api_port" --installed "$offered"
