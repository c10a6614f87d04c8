#!/usr/bin/env bash
# Sets up, builds and runs every test.  ./test.sh [--asan | --tsan] [ctest args...]
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh

dir=build; sanitize=""
case "${1:-}" in
  --asan) dir=build-asan; sanitize="address,undefined"; shift ;;
  --tsan) dir=build-tsan; sanitize="thread"; shift ;;
esac

nimbra_install_packages
# Tests call Debian's tools (python3 among them), not whatever a user's PATH puts first.
export PATH="/usr/bin:/bin:$PATH"
nimbra_build "$dir" -DNIMBRA_SANITIZE="$sanitize"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=second_deadlock_stack=1
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
