#!/usr/bin/env bash
# Runs every benchmark of the build and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
for b in "$BUILD"/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"; "$b"
done
