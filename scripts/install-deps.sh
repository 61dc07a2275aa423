#!/usr/bin/env bash
# Installs the Debian 12 packages that the build and the tests need.
# Does nothing (and needs no network) when all of them are present, nor for the
# browser tests' node packages once they match their lock file.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config
  libboost1.81-dev
  libssl-dev libsqlite3-dev libspdlog-dev libcli11-dev
  libavahi-core-dev
  libcurl4-openssl-dev ca-certificates libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  iproute2 procps curl
  wrk
  chromium sqlite3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

bash "$(dirname "$0")/browser-test-deps.sh"
