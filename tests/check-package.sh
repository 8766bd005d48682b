#!/usr/bin/env bash
# Builds the Debian packages as scripts/package does (lintian included), then
# checks what lintian does not: that each package's Depends names what it
# needs at run time and nothing of the other's, that the service's package
# takes over the files of the single package before it, that its maintainer
# scripts parse and enable, mask and purge the service's socket and stop the
# socket with the service, and that each package carries its files.
# usage: check-package.sh BUILD-DIR
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)

"$source_dir/scripts/package" "$build"
version=$(sed -n '1s/^meridane (\([^)]*\)).*/\1/p' "$source_dir/packaging/changelog")
deb=$build/meridane-mapd_${version}_amd64.deb
desktop_deb=$build/meridane_${version}_amd64.deb
[ -f "$deb" ] && [ -f "$desktop_deb" ] ||
    { echo "check-package: not built: meridane-mapd and meridane $version" >&2; exit 1; }
fail() { echo "$deb: $*" >&2; exit 1; }
field() { dpkg-deb -f "$1" "$2"; }
# Whether the list of packages $2 names $1, with or without a version.
names() {
    local item
    while read -r item; do
        [ "$item" = "$1" ] || [ "${item%% (*}" = "$1" ] && return 0
    done < <(sed 's/, /\n/g' <<<"$2")
    return 1
}

# The service: Qt's SQLite driver and the trust roots are loaded at run time;
# the TLS back end and the offscreen platform live in libqt6network6 and
# libqt6gui6. Nothing of the desktop: a server needs no position source, no
# widgets, no Wayland.
depends=$(field "$deb" Depends)
for package in libqt6sql6-sqlite ca-certificates libqt6network6 libqt6gui6 fonts-dejavu-core; do
    names "$package" "$depends" || fail "Depends does not name $package: $depends"
done
# The labels' fonts: one that every map can use, and Noto for other scripts.
names fonts-noto-core "$(field "$deb" Recommends)" ||
    fail "Recommends does not name fonts-noto-core: $(field "$deb" Recommends)"

for package in libqt6widgets6 libqt6positioning6 libqt6positioning6-plugins geoclue-2.0 \
    qt6-wayland meridane; do
    names "$package" "$depends" && fail "Depends names $package: $depends"
done
[ "$(field "$deb" Breaks)" = "meridane (<< 1.1.0)" ] && [ "$(field "$deb" Replaces)" = "meridane (<< 1.1.0)" ] ||
    fail "does not take over the files of meridane before 1.1.0"

# The program: its position plugins, its Wayland platform, and the service
# of the same build at the address it asks.
desktop_depends=$(field "$desktop_deb" Depends)
for package in "meridane-mapd (= $version)" libqt6positioning6-plugins qt6-wayland libqt6widgets6; do
    names "$package" "$desktop_depends" ||
        { echo "$desktop_deb: Depends does not name $package: $desktop_depends" >&2; exit 1; }
done
for name in preinst postinst prerm postrm; do
    dpkg-deb -I "$desktop_deb" "$name" >/dev/null 2>&1 &&
        { echo "$desktop_deb: has a $name; the service's package holds them" >&2; exit 1; }
done

# One address for the project: the maintainer, the changelog's signature.
maintainer=$(field "$deb" Maintainer)
[ "$(field "$desktop_deb" Maintainer)" = "$maintainer" ] || fail "the two maintainers differ"
grep -q "^ -- $maintainer  " "$source_dir/packaging/changelog" ||
    fail "packaging/changelog is not signed by $maintainer"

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
# systemctl warns of a service stopped while its socket stays: every stop of
# the service names the socket too.
grep -h 'deb-systemd-invoke stop' "$control/postinst" "$control/prerm" |
    grep -v "stop 'meridane-mapd.socket' 'meridane-mapd.service'" &&
    fail "a maintainer script stops the service without its socket"
grep -q "deb-systemd-helper purge 'meridane-mapd.socket'" "$control/postrm" ||
    fail "postrm does not purge the socket's state"

# The scripts run as dpkg runs them, on the package unpacked into a scratch
# root: DPKG_ROOT keeps deb-systemd-helper's links and state there, and the
# scripts then leave systemctl and deb-systemd-invoke alone, as debhelper's do.
root=$control/root
dpkg-deb -x "$deb" "$root"
maintscript() {
    DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=meridane-mapd DPKG_MAINTSCRIPT_NAME=$1 \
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
for file in ./usr/bin/meridane-mapd \
    ./usr/lib/systemd/system/meridane-mapd.socket ./usr/lib/systemd/system/meridane-mapd.service \
    ./usr/share/man/man1/meridane-mapd.1.gz ./usr/share/doc/meridane-mapd/copyright; do
    grep -q " $file\$" <<<"$contents" || fail "does not carry $file"
done
desktop_contents=$(dpkg-deb -c "$desktop_deb")
for file in ./usr/bin/meridane ./usr/share/applications/meridane.desktop \
    ./usr/share/metainfo/meridane.metainfo.xml ./usr/share/icons/hicolor/scalable/apps/meridane.svg \
    ./usr/share/man/man1/meridane.1.gz ./usr/share/doc/meridane/copyright; do
    grep -q " $file\$" <<<"$desktop_contents" ||
        { echo "$desktop_deb: does not carry $file" >&2; exit 1; }
done
# Each file in one package only, the service's in the service's.
for file in meridane-mapd meridane-mapd.service meridane-mapd.1.gz; do
    grep -q "/$file\$" <<<"$desktop_contents" &&
        { echo "$desktop_deb: carries $file, which is the service's" >&2; exit 1; }
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/meridane-mapd.service |
    grep -qx 'ExecStart=/usr/bin/meridane-mapd .*' || fail "the service does not start /usr/bin/meridane-mapd"

echo "packages: meridane-mapd and meridane $version, their Depends, the maintainer scripts" \
    "and their files as they should be"
