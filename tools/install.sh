#!/bin/sh
# Lays out the programs of one build as a controller takes them:
#   $PREFIX/bin/talvern, $PREFIX/bin/talvern-upgrade (when the tree has it),
#   $UNITDIR/talvern.service, /etc/talvern/talvern.conf (only when absent:
#   an operator's settings are never overwritten), the example settings
#   under $PREFIX/share/talvern and the manual pages under $PREFIX/share/man.
# Everything goes below DESTDIR when it is set (a staging tree to copy onto
# the controller). Programs are stripped with the strip of their own
# architecture, so a cross build installs from any build machine.
#
#   tools/install.sh BUILD_DIR      (environment: DESTDIR PREFIX SYSCONFDIR UNITDIR STRIP)
set -eu

build=${1:?usage: tools/install.sh BUILD_DIR}
src=$(cd "$(dirname "$0")/.." && pwd)
prefix=${PREFIX:-/usr/local}
sysconfdir=${SYSCONFDIR:-/etc}
unitdir=${UNITDIR:-$prefix/lib/systemd/system}
dest=${DESTDIR:-}

case $prefix$sysconfdir$unitdir in
*[!A-Za-z0-9_/.+-]*) echo "install: unusual characters in PREFIX, SYSCONFDIR or UNITDIR" >&2; exit 1 ;;
esac

programs="talvern"
pages="talvern.1 talvern.conf.5"
if [ -f "$src/upgrade/main.cpp" ]; then
    programs="$programs talvern-upgrade"
    pages="$pages talvern-upgrade.8"
fi
for p in $programs; do
    if [ ! -x "$build/$p" ]; then
        echo "install: $build/$p is missing: build it first" >&2
        exit 1
    fi
done
for page in $pages; do
    if [ ! -f "$build/man/$page" ]; then
        echo "install: $build/man/$page is missing: build it first" >&2
        exit 1
    fi
done

# The strip that understands the programs: ARM ones need the cross binutils.
strip_for() {
    if [ -n "${STRIP:-}" ]; then
        echo "$STRIP"
    elif od -An -tx1 -j18 -N2 "$1" | grep -q '^ 28 00$'; then
        echo arm-linux-gnueabihf-strip
    else
        echo strip
    fi
}

install -d "$dest$prefix/bin" "$dest$unitdir" "$dest$sysconfdir/talvern" \
    "$dest$prefix/share/talvern"
for p in $programs; do
    install -m 0755 "$build/$p" "$dest$prefix/bin/$p"
    $(strip_for "$build/$p") "$dest$prefix/bin/$p"
done

for page in $pages; do
    section=${page##*.}
    install -d "$dest$prefix/share/man/man$section"
    install -m 0644 "$build/man/$page" "$dest$prefix/share/man/man$section/$page"
done

sed -e "s|@BINDIR@|$prefix/bin|g" -e "s|@SYSCONFDIR@|$sysconfdir|g" \
    "$src/dist/talvern.service.in" > "$dest$unitdir/talvern.service.tmp"
chmod 0644 "$dest$unitdir/talvern.service.tmp"
mv "$dest$unitdir/talvern.service.tmp" "$dest$unitdir/talvern.service"

install -m 0644 "$src/dist/talvern.conf" "$dest$prefix/share/talvern/talvern.conf.example"
# Pool passwords live in the settings: readable by root only.
if [ ! -e "$dest$sysconfdir/talvern/talvern.conf" ]; then
    install -m 0600 "$src/dist/talvern.conf" "$dest$sysconfdir/talvern/talvern.conf"
fi

echo "install: $programs into ${dest}$prefix/bin, talvern.service into ${dest}$unitdir"
