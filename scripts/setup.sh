#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. A no-op when all are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build g++ clang ccache pkg-config
  # lld: links the sanitizer builds' test programs in a third of the default linker's time
  lld
  libclang-rt-14-dev
  nlohmann-json3-dev libtomlplusplus-dev libsodium-dev libfmt-dev libasio-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo -n); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q </dev/null
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
