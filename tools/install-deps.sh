#!/bin/sh
# Installs, from Debian packages, exactly what building and testing talvern
# needs. Packages already present are skipped; apt-get update runs only when
# something is missing. Runs as root, or through sudo otherwise.
set -eu

PACKAGES="g++ cmake make pkg-config git libjansson-dev libssl-dev libb2-dev \
libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest openssl ca-certificates"
if [ "${TALVERN_FUZZ_DEPS:-0}" = 1 ]; then
    PACKAGES="$PACKAGES clang libclang-rt-14-dev"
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

echo "deps: installing$missing"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
