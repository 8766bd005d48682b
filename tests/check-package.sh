#!/usr/bin/env bash
# Builds the Debian package as scripts/package does (lintian included), then
# checks what lintian does not: that Depends names what meridane-mapd needs at
# run time, that the maintainer scripts parse and enable, mask and purge the
# service's socket, and that the package carries the service, its units and
# its man page. usage: check-package.sh BUILD-DIR
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)

"$source_dir/scripts/package" "$build"
deb=$(ls "$build"/meridane_*.deb)
fail() { echo "$deb: $*" >&2; exit 1; }

# Qt HttpServer comes through shlibdeps; the SQLite driver and the trust roots
# are loaded at run time; the TLS back end and the offscreen platform live in
# libqt6network6 and libqt6gui6.
depends=$(dpkg-deb -f "$deb" Depends)
for package in libqt6httpserver6 libqt6sql6-sqlite ca-certificates libqt6network6 libqt6gui6 \
    libqt6positioning6-plugins; do
    grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends does not name $package: $depends"
done

control=$(mktemp -d -p "$build")
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "no executable $script"
    # Debian's /bin/sh is dash: parse with it, and with POSIX sh rules.
    sh -n "$control/$script" || fail "$script does not parse"
    grep -q meridane-mapd.socket "$control/$script" || fail "$script leaves the socket alone"
done
grep -q "deb-systemd-helper enable 'meridane-mapd.socket'" "$control/postinst" ||
    fail "postinst does not enable the socket"
grep -q "deb-systemd-invoke start 'meridane-mapd.socket'" "$control/postinst" ||
    fail "postinst does not start the socket"
grep -q "deb-systemd-invoke stop 'meridane-mapd.socket' 'meridane-mapd.service'" "$control/prerm" ||
    fail "prerm does not stop the socket and the service"
grep -q "deb-systemd-helper purge 'meridane-mapd.socket'" "$control/postrm" ||
    fail "postrm does not purge the socket's state"

# The scripts run as dpkg runs them, on the package unpacked into a scratch
# root: DPKG_ROOT keeps deb-systemd-helper's links and state there, and the
# scripts then leave systemctl and deb-systemd-invoke alone, as debhelper's do.
root=$control/root
dpkg-deb -x "$deb" "$root"
maintscript() {
    DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=meridane DPKG_MAINTSCRIPT_NAME=$1 \
        sh "$control/$1" "${@:2}" || fail "$* failed"
}
wants=$root/etc/systemd/system/sockets.target.wants/meridane-mapd.socket
mask=$root/etc/systemd/system/meridane-mapd.socket
maintscript postinst configure
[ "$(readlink "$wants")" = /usr/lib/systemd/system/meridane-mapd.socket ] ||
    fail "postinst configure does not enable the socket"
maintscript postinst configure 1.0.0
[ -L "$wants" ] || fail "an upgrade disables the socket"
maintscript prerm remove
mkdir -p "$root/var/cache/private/meridane-mapd/tiles"
rm -rf "${root:?}/usr"
maintscript postrm remove
[ "$(readlink "$mask")" = /dev/null ] || fail "postrm remove does not mask the socket"
maintscript postrm purge
left=$(find "$root" -mindepth 1 -not -type d)
[ -z "$left" ] || fail "purge leaves $left"
[ ! -e "$root/var/cache/private/meridane-mapd" ] || fail "purge leaves the cache"

contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/meridane ./usr/bin/meridane-mapd \
    ./usr/lib/systemd/system/meridane-mapd.socket ./usr/lib/systemd/system/meridane-mapd.service \
    ./usr/share/man/man1/meridane-mapd.1.gz; do
    grep -q " $file\$" <<<"$contents" || fail "does not carry $file"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/meridane-mapd.service |
    grep -qx 'ExecStart=/usr/bin/meridane-mapd .*' || fail "the service does not start /usr/bin/meridane-mapd"

echo "package: Depends, maintainer scripts and the service's files as they should be"
