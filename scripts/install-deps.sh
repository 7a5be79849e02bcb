#!/usr/bin/env bash
# Installs the Debian packages the sender needs (Debian 12, as root); does nothing when all of
# them are present already.
#   install-deps.sh           the program, its tests and its benchmarks (test.sh)
#   install-deps.sh program   only what building and running the program needs (run.sh)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
PROGRAM=(
  build-essential cmake pkg-config ninja-build
  qtbase5-dev qtdeclarative5-dev qtdeclarative5-dev-tools qtquickcontrols2-5-dev qttools5-dev
  qttools5-dev-tools
  qml-module-qtquick-controls2 qml-module-qtquick-window2
  libx264-dev libyuv-dev libpulse-dev libavahi-core-dev libavahi-common-dev
  libxcb1-dev libxcb-xfixes0-dev libcjson-dev
  fonts-wqy-microhei
)
TESTS=(
  clang libclang-rt-14-dev
  qml-module-qtquick-layouts qml-module-qttest qml-module-qtquick-dialogs qml-module-qtquick-controls
  libxcb-shm0-dev
  libgtest-dev libgmock-dev libbenchmark-dev libavcodec-dev libavutil-dev libswscale-dev
  xvfb x11-apps x11-utils x11-xserver-utils xdotool imagemagick pulseaudio pulseaudio-utils ffmpeg
  avahi-utils iproute2 python3-zeroconf tesseract-ocr tesseract-ocr-eng strace
)
case "${1:-all}" in
  program) PACKAGES=("${PROGRAM[@]}") ;;
  all) PACKAGES=("${PROGRAM[@]}" "${TESTS[@]}") ;;
  *) echo "usage: $0 [program]" >&2; exit 2 ;;
esac
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "dependencies present"
  exit 0
fi
echo "installing ${#missing[@]} packages: ${missing[*]}"
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
echo "dependencies installed"
