#!/usr/bin/env bash
# Installs the Debian packages that building and testing the launcher need,
# only when one of them is missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  nlohmann-json3-dev libyaml-dev libyaml-cpp-dev libcurl4-openssl-dev libfmt-dev
  libboost-url1.81-dev libasio-dev libbrotli-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libcpp-httplib-dev libgtest-dev
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
  xvfb xauth xdotool x11-utils libx11-dev libxtst-dev imagemagick dbus-x11 webkit2gtk-driver
  chromium fonts-dejavu-core fonts-noto-cjk fonts-tlwg-loma-otf nodejs npm
  dpkg-dev file desktop-file-utils appstream lintian
  at-spi2-core python3-gi gir1.2-atspi-2.0
)

# One query for all of them: this runs before every build.
declare -A installed=()
while read -r name status; do
  [[ $status == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

# nodejs may come from elsewhere than Debian; a working node and npm are enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ $p == nodejs || $p == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
