#!/usr/bin/env bash
# Builds and runs every test: the normal build (unit, HTTP, Qt windows under
# Xvfb, browser end-to-end), then the core again under ASan+UBSan and TSan,
# and the floors below the window cross-built for Windows, run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
GEN=(-G Ninja)

cmake -S . -B build "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"

cmake -S . -B build-asan "${GEN[@]}" -DCMAKE_BUILD_TYPE=Debug -DQUILLFEN_SANITIZE=address \
  -DQUILLFEN_BUILD_SHELL=OFF -DQUILLFEN_BUILD_BENCH=OFF
cmake --build build-asan -j "$JOBS"

cmake -S . -B build-tsan "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_SANITIZE=thread \
  -DQUILLFEN_BUILD_SHELL=OFF -DQUILLFEN_BUILD_BENCH=OFF
cmake --build build-tsan -j "$JOBS"

windows_started=$SECONDS
cmake -S . -B build-windows "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUILLFEN_PORTABLE_ONLY=ON
cmake --build build-windows -j "$JOBS"
windows_build_seconds=$((SECONDS - windows_started))

status=0
echo "== tests"
bash scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$JOBS" || status=1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" -LE 'gui|e2e|nosan' || status=1
echo "== concurrency tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -L concurrency || status=1
echo "== the floors below the window, built for Windows, under wine"
windows_started=$SECONDS
ctest --test-dir build-windows --output-on-failure -j "$JOBS" || status=1
echo "(Windows cross build: ${windows_build_seconds} s to build, $((SECONDS - windows_started)) s to test)"
exit $status
