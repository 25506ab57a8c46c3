#!/usr/bin/env bash
# usage: build-package.sh [SOURCE]
# Builds the Debian package of the source tree SOURCE (default: the tree this script is in) on this
# machine's Debian or Ubuntu release, so that its dependencies are this release's libraries, and
# installs it with apt. A package made on Debian 12 needs Debian 12's ICU, which Ubuntu lacks, so
# an autograding platform's Ubuntu image makes its own. Runs as root (an image's set-up does).
set -euo pipefail
source=$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends g++ cmake ninja-build pkg-config libasio-dev libssl-dev libicu-dev \
  nlohmann-json3-dev dpkg-dev file gzip >/dev/null
cmake -G Ninja -S "$source" -B "$build/tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build/tree" --target package_contents
cpack --config "$build/tree/CPackConfig.cmake" -B "$build/package" >/dev/null
apt-get install -y -qq "$build"/package/hecheck_*.deb
cp "$build"/package/hecheck_*.deb "${HECHECK_PACKAGE_OUT:-/tmp}/"
echo "installed and copied to ${HECHECK_PACKAGE_OUT:-/tmp}/: $(basename "$build"/package/hecheck_*.deb)"
