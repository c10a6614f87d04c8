#!/usr/bin/env bash
# Sets up, builds and runs every test.  ./test.sh [--asan | --tsan | --fuzz] [ctest args...]
# --fuzz builds only the fuzz targets (clang, libFuzzer, ASan and UBSan) and runs each briefly.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh

dir=build; sanitize=""; extra=(); packages=()
case "${1:-}" in
  --asan) dir=build-asan; sanitize="address,undefined"; shift ;;
  --tsan) dir=build-tsan; sanitize="thread"; shift ;;
  --fuzz) dir=build-fuzz; sanitize="address,undefined"; shift
    packages=("${nimbra_fuzz_packages[@]}")
    extra=(-DNIMBRA_FUZZ=ON -DNIMBRA_BUILD_TESTS=OFF -DNIMBRA_BUILD_BENCH=OFF
           -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    export NIMBRA_BUILD_TARGET=nimbra_fuzz ;;
esac

nimbra_install_packages "${packages[@]}"
# Tests call Debian's tools (python3 among them), not whatever a user's PATH puts first.
export PATH="/usr/bin:/bin:$PATH"
nimbra_build "$dir" -DNIMBRA_SANITIZE="$sanitize" "${extra[@]}"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=second_deadlock_stack=1
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
