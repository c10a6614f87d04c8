#!/bin/sh
# run_target.sh <fuzzer> <work-dir> <seed-corpus> [libFuzzer options...]
# Runs a fuzz target over its seed corpus from a fresh work folder: new inputs go to the work
# folder (never into the sources), crash inputs beside it, so each run starts from the seeds alone.
set -eu
fuzzer=$1; work=$2; seeds=$3; shift 3
rm -rf "$work"
mkdir -p "$work/corpus" "$work/crashes"
exec "$fuzzer" -artifact_prefix="$work/crashes/" "$@" "$work/corpus" "$seeds"
