#!/usr/bin/env bash
# Pictures of the window in its main states (idle with three receivers, casting, the PIN
# dialog, the settings menu open, the About window), in English and in Chinese.
# They are made by the window_shots_en / window_shots_zh tests: the real window documents and
# types, the stand-in receiver and an Xvfb of their own, all inside a private network
# namespace (so this needs root). Usage: scripts/window-shots.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target window_tests
(cd "$build" && ctest -R '^window_shots_' --output-on-failure)
echo "pictures in $build/window-shots/en and $build/window-shots/zh:"
ls "$build"/window-shots/en "$build"/window-shots/zh
