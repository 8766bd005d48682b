#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop expects
# to find there, and the systemd units of meridane-mapd.
# usage: check-install.sh BUILD-DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d -p "$(cd "$build" && pwd)")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

expected=(
    bin/meridane
    bin/meridane-mapd
    share/applications/meridane.desktop
    share/metainfo/meridane.metainfo.xml
    share/icons/hicolor/scalable/apps/meridane.svg
    share/man/man1/meridane.1.gz
    share/man/man1/meridane-mapd.1.gz
    share/doc/meridane/copyright
    share/doc/meridane-mapd/copyright
    lib/systemd/system/meridane-mapd.socket
    lib/systemd/system/meridane-mapd.service
)
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
for program in meridane meridane-mapd; do
    [ -x "$prefix/bin/$program" ] || { echo "bin/$program is not executable" >&2; exit 1; }
done

desktop-file-validate "$prefix/share/applications/meridane.desktop"
grep -q '^X-Geoclue-Reason=.' "$prefix/share/applications/meridane.desktop" ||
    { echo "the desktop file gives GeoClue no reason" >&2; exit 1; }
appstreamcli validate --no-net "$prefix/share/metainfo/meridane.metainfo.xml"
grep -q '<launchable type="desktop-id">meridane.desktop</launchable>' \
    "$prefix/share/metainfo/meridane.metainfo.xml" ||
    { echo "the metainfo does not launch meridane.desktop" >&2; exit 1; }

# The man pages render without complaint and document what they must.
documents() {
    local page=$1
    shift
    for word in "$@"; do
        zcat "$prefix/share/man/man1/$page.1.gz" | grep -q -e "$word" ||
            { echo "the man page $page(1) does not document $word" >&2; exit 1; }
    done
}
for page in meridane meridane-mapd; do
    complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null || true)
    [ -z "$complaints" ] || { echo "man $page: $complaints" >&2; exit 1; }
done
documents meridane MERIDANE_MAP_HOST 'meridane-mapd (1)' 127.0.0.1:7273
documents meridane-mapd 'reset\\-failed' /srv StartLimitIntervalSec '\\-\\-listen' '\\-\\-tiles' '\\-\\-attribution' '\\-\\-cache' \
    '\\-\\-idle\\-exit' '\\-\\-help' '\\-\\-version' MERIDANE_TILES LISTEN_FDS \
    'OpenStreetMap contributors' meridane-mapd.socket meridane-mapd.service DynamicUser \
    CacheDirectory 'meridane (1)'

# The units as installed start the installed binary, and pass systemd's own
# check. systemd-analyze verify wants a runtime folder, says "Unknown key" and
# the like without failing, and fails where ExecStart names no executable:
# so a copy starts the binary in the scratch prefix, and any output fails.
units=$prefix/lib/systemd/system
grep -qx "ExecStart=$(cmake -L -N "$build" | sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p')/bin/meridane-mapd .*" \
    "$units/meridane-mapd.service" ||
    { echo "meridane-mapd.service does not start the installed meridane-mapd" >&2; exit 1; }
verify=$prefix/verify
mkdir -p "$verify/runtime"
chmod 700 "$verify/runtime"
cp "$units/meridane-mapd.socket" "$verify/"
sed "s|^ExecStart=[^ ]*|ExecStart=$prefix/bin/meridane-mapd|" "$units/meridane-mapd.service" \
    >"$verify/meridane-mapd.service"
# Documentation=man:meridane-mapd(1) must find the installed page.
complaints=$(cd "$verify" && XDG_RUNTIME_DIR=$verify/runtime MANPATH=$prefix/share/man \
    systemd-analyze verify ./meridane-mapd.socket ./meridane-mapd.service 2>&1) ||
    { echo "systemd-analyze verify failed: $complaints" >&2; exit 1; }
[ -z "$complaints" ] || { echo "systemd-analyze verify: $complaints" >&2; exit 1; }

echo "installed layout: ${#expected[@]} files, desktop file, metainfo, man pages and" \
    "systemd units valid"
