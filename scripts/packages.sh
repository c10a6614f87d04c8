# Sourced by run.sh and test.sh: installs the Debian packages the project needs when any is missing.
nimbra_packages=(
  cmake ninja-build g++ ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev liblzma-dev
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-date-time-dev libboost-random-dev
  libwebsocketpp-dev libprotobuf-dev protobuf-compiler nlohmann-json3-dev libpugixml-dev
  xdelta3 xz-utils openssl curl inotify-tools python3 procps cpuid locales
  oathtool python3-cryptography
  python3-websockets node-ws
  file
  python3-protobuf
)
# Only the fuzz build (./test.sh --fuzz): clang and its runtime libraries (libFuzzer, sanitizers).
nimbra_fuzz_packages=(clang libclang-rt-14-dev)

# nimbra_install_packages [extra packages...]
nimbra_install_packages() {
  local missing=()
  local p
  for p in "${nimbra_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # A fresh machine fetches and sets up a few hundred packages with these: say so, and let apt
  # show each step (-q: its lines without the progress bars).
  echo "Installing ${#missing[@]} Debian package(s) the project needs (a few minutes on a fresh machine):"
  echo "  ${missing[*]}"
  echo "Updating the package lists (apt-get update)..."
  $sudo apt-get update -q
  echo "Fetching and installing the packages and what they depend on (apt-get install)..."
  # Through env: sudo keeps little of the caller's environment.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  echo "Packages installed."
}

# nimbra_build <build-dir> [cmake args...]: configures (once) and builds with Ninja; only the
# target $NIMBRA_BUILD_TARGET (and what it needs) when that is set.
nimbra_build() {
  local dir=$1; shift
  # Clones share the cache; __DATE__/__TIME__ in throw sites must not defeat it.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=time_macros
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" ${NIMBRA_BUILD_TARGET:+--target "$NIMBRA_BUILD_TARGET"}
}
