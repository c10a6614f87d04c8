#!/usr/bin/env bash
# Sets up, builds and runs every test; usage below says what each option does.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
source scripts/ctest_run.sh

usage() {
  cat <<'EOF'
Usage: ./test.sh [--asan | --tsan | --fuzz] [ctest options...]

Installs the Debian packages the project needs (with sudo when not root), builds, and runs every
test with ctest --output-on-failure, in a temporary folder of its own that must be empty after.

  --asan      builds with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan
  --tsan      builds with ThreadSanitizer into build-tsan
  --fuzz      installs clang, builds only the fuzz targets into build-fuzz, runs each briefly
  -h, --help  this text
Further options go to ctest, for example -R <regex> or -L slow (ctest --help lists them).
EOF
}
refuse() {
  echo "test.sh: $1" >&2
  usage >&2
  exit 2
}

dir=build; sanitize=""; extra=(); packages=()
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  --asan) dir=build-asan; sanitize="address,undefined"; shift ;;
  --tsan) dir=build-tsan; sanitize="thread"; shift ;;
  --fuzz) dir=build-fuzz; sanitize="address,undefined"; shift
    packages=("${nimbra_fuzz_packages[@]}")
    extra=(-DNIMBRA_FUZZ=ON -DNIMBRA_BUILD_TESTS=OFF -DNIMBRA_BUILD_BENCH=OFF
           -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    export NIMBRA_BUILD_TARGET=nimbra_fuzz ;;
esac
for argument in "$@"; do
  case "$argument" in --asan | --tsan | --fuzz) refuse "$argument must come first" ;; esac
done

nimbra_install_packages "${packages[@]}"
# Tests call Debian's tools (python3 among them), not whatever a user's PATH puts first.
export PATH="/usr/bin:/bin:$PATH"
# Checked once ctest is installed, before the build: a mistyped option would otherwise run the
# plain suite.
if ! unknown="$(nimbra_unknown_ctest_option "$@")"; then refuse "unknown option: $unknown"; fi
nimbra_build "$dir" -DNIMBRA_SANITIZE="$sanitize" "${extra[@]}"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=second_deadlock_stack=1
if [ "$dir" = build-fuzz ]; then
  # Not held to the temporary-folder check: a fuzz target may keep a scratch file to its end.
  exec ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
fi
# Every test removes what it made in the temporary folder, also when it fails.
nimbra_ctest_in_own_temp "$dir" --output-on-failure -j"$(nproc)" "$@"
