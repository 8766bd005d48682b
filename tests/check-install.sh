#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop expects
# to find there. usage: check-install.sh BUILD-DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

expected=(
    bin/meridane
    share/applications/meridane.desktop
    share/metainfo/meridane.metainfo.xml
    share/icons/hicolor/scalable/apps/meridane.svg
    share/man/man1/meridane.1.gz
    share/doc/meridane/copyright
)
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
[ -x "$prefix/bin/meridane" ] || { echo "bin/meridane is not executable" >&2; exit 1; }

desktop-file-validate "$prefix/share/applications/meridane.desktop"
grep -q '^X-Geoclue-Reason=.' "$prefix/share/applications/meridane.desktop" ||
    { echo "the desktop file gives GeoClue no reason" >&2; exit 1; }
appstreamcli validate --no-net "$prefix/share/metainfo/meridane.metainfo.xml"
grep -q '<launchable type="desktop-id">meridane.desktop</launchable>' \
    "$prefix/share/metainfo/meridane.metainfo.xml" ||
    { echo "the metainfo does not launch meridane.desktop" >&2; exit 1; }

# The man page renders without complaint and documents the map host setting.
page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/meridane.1.gz" 2>&1 >/dev/null || true)
[ -z "$page" ] || { echo "man: $page" >&2; exit 1; }
zcat "$prefix/share/man/man1/meridane.1.gz" | grep -q MERIDANE_MAP_HOST ||
    { echo "the man page does not document MERIDANE_MAP_HOST" >&2; exit 1; }

echo "installed layout: ${#expected[@]} files, desktop file and metainfo valid"
