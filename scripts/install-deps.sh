#!/usr/bin/env bash
# Installs every Debian package the sender, its tests and its benchmarks need (Debian 12, as root).
# Does nothing when all of them are present already.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  build-essential cmake pkg-config ninja-build clang libclang-rt-14-dev
  qtbase5-dev qtdeclarative5-dev qtquickcontrols2-5-dev qttools5-dev qttools5-dev-tools
  qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-qtquick-window2
  qml-module-qttest qml-module-qtquick-dialogs qml-module-qtquick-controls
  libx264-dev libyuv-dev libpulse-dev libavahi-core-dev libavahi-common-dev
  libxcb1-dev libxcb-xfixes0-dev libxcb-shm0-dev libcjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libavcodec-dev libavutil-dev libswscale-dev
  xvfb x11-apps x11-utils x11-xserver-utils xdotool imagemagick pulseaudio pulseaudio-utils ffmpeg
  avahi-utils iproute2 python3-zeroconf fonts-wqy-microhei
)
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
