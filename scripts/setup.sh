#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent: fast when all are present.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config ccache git
  libspdlog-dev libfmt-dev
  libboost1.81-dev libboost-system1.81-dev libboost-date-time1.81-dev libboost-stacktrace1.81-dev
  libcereal-dev libjsoncpp-dev nlohmann-json3-dev
  libzip-dev zipcmp zipmerge ziptool libssl-dev zstd
  libmosquitto-dev libmosquittopp-dev mosquitto mosquitto-clients
  libeigen3-dev libglm-dev libimgui-dev libstb-dev libglfw3-dev libassimp-dev libpng-dev
  xvfb xauth libgl1-mesa-dri libglx-mesa0 libgl-dev fonts-noto-core fonts-noto-cjk
  python3-dev swig python3-pytest python3-venv
  libserialport-dev libftdi1-dev socat
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Through env: sudo drops the caller's environment, and a debconf question would stop the set-up.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
