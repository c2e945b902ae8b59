#!/bin/sh
# Installs, from Debian packages, exactly what building and testing talvern
# needs. Packages already present are skipped; apt-get update runs only when
# something is missing. Runs as root, or through sudo otherwise.
set -eu

PACKAGES="g++ cmake make pkg-config git libjansson-dev libssl-dev libb2-dev \
libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest openssl ca-certificates \
libsystemd-dev scdoc debhelper dpkg-dev fakeroot lintian groff-base man-db \
libmicrohttpd-dev prometheus python3-matplotlib"
# python3-matplotlib: the soak report's picture (tools/soak.py); Debian's
# plotting library, so the report needs nothing from outside the archive.
if [ "${TALVERN_FUZZ_DEPS:-0}" = 1 ]; then
    PACKAGES="$PACKAGES clang libclang-rt-14-dev"
fi
# libsystemd-dev: the daemon tells the service manager it is ready and alive
# through libsystemd's notification call rather than its own copy of the
# protocol. scdoc turns the manual pages' plain-text sources into roff (a
# small C program, where other formats pull a whole language runtime into the
# build); groff-base and man-db render them for the manual-page test. The
# Debian packages (make deb) take debhelper, dpkg-dev, fakeroot and lintian.
# The controller's cross build (make armhf): Debian's cross compiler, the
# armhf multiarch packages of the libraries, and qemu-arm to run its tests
# (which takes the armhf loader and libraries, libstdc++ included, from the
# multiarch directories, as the controller does).
ADD_ARMHF=0
if [ "${TALVERN_ARMHF_DEPS:-0}" = 1 ]; then
    PACKAGES="$PACKAGES g++-arm-linux-gnueabihf qemu-user libjansson-dev:armhf libssl-dev:armhf \
libb2-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf libsystemd-dev:armhf \
pkg-config:armhf libmicrohttpd-dev:armhf"
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        ADD_ARMHF=1
    fi
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "deps: everything is installed"
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "deps: missing:$missing; run as root or install sudo" >&2
    exit 1
fi

if [ "$ADD_ARMHF" = 1 ]; then
    echo "deps: adding the armhf architecture"
    $SUDO dpkg --add-architecture armhf
fi
echo "deps: installing$missing"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
