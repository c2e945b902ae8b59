#!/bin/sh
# Builds the Debian packages (talvern and talvern-emulator) for each
# architecture asked for, from a copy of the tree under OUTDIR: a package
# build writes next to its source, and the parent of a clone is not ours.
# The packages, with their .buildinfo and .changes, land in OUTDIR; lintian
# then checks them and fails on any error or warning.
#
#   tools/build-debs.sh OUTDIR [ARCH...]     (default: this machine's architecture)
#   environment: JOBS (parallel compile jobs), LINTIAN=0 to leave lintian out
set -eu

out=${1:?usage: tools/build-debs.sh OUTDIR [ARCH...]}
shift
src=$(cd "$(dirname "$0")/.." && pwd)
native=$(dpkg --print-architecture)
[ $# -gt 0 ] || set -- "$native"
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)

for arch in "$@"; do
    start=$(date +%s)
    work="$out/src-$arch"
    rm -rf "$work"
    mkdir -p "$work/talvern-$version"
    # The tree as it is, without build directories or the repository.
    tar -C "$src" --exclude=./.git --exclude=./build --exclude='./build-*' \
        --exclude=./obj-\* --exclude=./debian/.debhelper --exclude=./debian/tmp -cf - . |
        tar -C "$work/talvern-$version" -xf -
    # A cross build is the standard one: dpkg-buildpackage -a sets the host
    # architecture, and dh_auto_configure hands CMake the cross compilers and
    # the multiarch pkg-config. The tests run from the tree, not here.
    cross=""
    [ "$arch" = "$native" ] || cross="--host-arch=$arch"
    (cd "$work/talvern-$version" &&
        DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-2}" \
            dpkg-buildpackage --build=binary --no-sign $cross >"$work/build.log" 2>&1) || {
        tail -n 40 "$work/build.log" >&2
        echo "build-debs: the $arch packages failed to build; whole log: $work/build.log" >&2
        exit 1
    }
    for f in "$work"/*_"$version"_"$arch".* "$work"/*_"$version"_"$arch"_*; do
        [ -e "$f" ] && mv -f "$f" "$out/"
    done
    rm -rf "$work/talvern-$version"
    echo "build-debs: $arch packages in $out ($(($(date +%s) - start)) s)"
done

if [ "${LINTIAN:-1}" != 0 ]; then
    for arch in "$@"; do
        lintian --fail-on error,warning --info --display-level '>=warning' \
            "$out/talvern_${version}_$arch.deb" "$out/talvern-emulator_${version}_$arch.deb"
    done
    echo "build-debs: lintian found nothing to complain about"
fi
