#!/bin/sh
# Installs every Debian package the finished system needs to build and test.
set -e
PACKAGES="g++ cmake ninja-build make pkg-config libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev \
libssl-dev openssl tao-pegtl-dev libjavascriptcoregtk-4.1-dev libsqlite3-dev liblmdb-dev python3-websockets \
clang libclang-rt-dev"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ -n "$missing" ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
# ccache only speeds up rebuilds; go on without it where it is not offered.
if ! command -v ccache >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq ccache || true
fi
