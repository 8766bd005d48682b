#!/usr/bin/env bash
# meridane-mapd as meridane-mapd.service runs it, as near as a machine without
# systemd as PID 1 comes: in mount and network namespaces of its own, with
# the whole file system read-only but a private /tmp (ProtectSystem=strict,
# PrivateTmp=yes) and /run/lock and /dev/shm closed as the unit closes them,
# as a user that /etc/passwd does not know and without a home
# (DynamicUser=yes, ProtectHome=yes), with the unit's command line and
# environment, its socket handed over as systemd does. It must answer a map
# and end when idle, saying nothing on standard error: whatever it tried to
# write outside its cache would show there.
# usage: check-sandbox.sh UNIT-FILE MERIDANE-MAPD SOCKETLAUNCHER
# Needs root for the namespaces; skipped (status 77) without.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare -m -n true 2>/dev/null; then
        echo "check-sandbox: needs root and unshare; skipped" >&2
        exit 77
    fi
    exec unshare -m -n --propagation private "$0" --inside "$@"
fi
unit=$2
service=$3
launcher=$4

# The build may lie under /tmp, which the private /tmp below hides, or in a
# folder that the service's user may not enter (a home, say): a handle on the
# real /tmp keeps the files reachable, and the two programs are copied where
# anyone may run them.
exec 9</tmp
reachable() { case $1 in /tmp/*) echo "/proc/self/fd/9/${1#/tmp/}" ;; *) echo "$1" ;; esac; }

mount --bind / /
mount -o remount,bind,ro /
mount -t tmpfs -o mode=1777 tmpfs /tmp
unit=$(reachable "$unit")
mkdir -m 755 /tmp/bin
cp "$(reachable "$service")" /tmp/bin/meridane-mapd
cp "$(reachable "$launcher")" /tmp/bin/socketlauncher
chmod 755 /tmp/bin/meridane-mapd /tmp/bin/socketlauncher
service=/tmp/bin/meridane-mapd
launcher=/tmp/bin/socketlauncher
ip link set lo up
if touch /probe-write 2>/dev/null; then
    echo "check-sandbox: the root file system is still writable" >&2
    exit 1
fi

# Two folders that systemd leaves writable under ProtectSystem=strict:
# /run/lock, and /dev/shm, which PrivateDevices=yes binds from the system.
# Here each is a tmpfs of this namespace standing for the system's (the
# machine's own stay untouched), writable by all as on Debian; then closed
# as the unit closes them, with TemporaryFileSystem= (an empty tmpfs, ":ro"
# read-only) or InaccessiblePaths= (nothing to read or write).
for folder in /run/lock /dev/shm; do
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$folder"
done
unit_values() { sed -n "s/^$1=//p" "$unit" | tr ' ' '\n' | sed '/^$/d'; }
while read -r entry; do
    path=${entry%%:*}
    options=mode=755,nosuid,nodev
    case $entry in *:*) options=$options,${entry#*:} ;; esac
    mount -t tmpfs -o "$options" tmpfs "$path"
done < <(unit_values TemporaryFileSystem)
while read -r entry; do
    path=${entry#[-+]}
    [ -e "$path" ] || continue
    mount -t tmpfs -o mode=000,ro,nosuid,nodev,noexec tmpfs "$path"
done < <(unit_values InaccessiblePaths)

# A uid of no one on the machine, as systemd picks for a DynamicUser.
user=61234
cache=/tmp/cache
runtime=/tmp/runtime
mkdir -p "$cache" "$runtime"
chmod 700 "$cache" "$runtime"
chown "$user:$user" "$cache" "$runtime"

# The service's user may write none of the system's folders.
for folder in /run/lock /dev/shm; do
    if setpriv --reuid="$user" --regid="$user" --clear-groups \
        sh -c 'echo x >"$1/probe-write"' sh "$folder" 2>/dev/null ||
        [ -e "$folder/probe-write" ]; then
        echo "check-sandbox: the service's user can write $folder" >&2
        exit 1
    fi
done

# One blue tile of the map below, in an MBTiles file (rows counted from the
# south): what an administrator would name in MERIDANE_TILES.
tiles=/tmp/probe.mbtiles
echo 'iVBORw0KGgoAAAANSUhEUgAAAQAAAAEACAMAAABrrFhUAAAAA1BMVEVEiMyxYYQeAAAAVElEQVR42u3BAQEAAACAkP6v7ggKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAGAEPAAEccgnDAAAAAElFTkSuQmCC' | base64 -d >/tmp/tile.png
sqlite3 "$tiles" "CREATE TABLE metadata (name text, value text);
    INSERT INTO metadata VALUES ('attribution', 'probe tiles');
    CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);
    INSERT INTO tiles VALUES (12, 3789, 4095 - 2374, readfile('/tmp/tile.png'));"
chmod 644 "$tiles"

specifiers() { sed -e "s|%C|$cache|g" -e "s|%t|$runtime|g"; }
read -r -a command <<<"$(sed -n 's/^ExecStart=[^ ]* *//p' "$unit" | specifiers)"
read -r -a environment <<<"$(sed -n 's/^Environment=//p' "$unit" | specifiers)"
# The sanitizers' settings of the sanitizer build, if any, pass through.
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
    [ -n "${!name:-}" ] && environment+=("$name=${!name}")
done

# --idle-exit given again: the last one counts, a second instead of ten minutes.
setpriv --reuid="$user" --regid="$user" --clear-groups \
    env -i PATH=/usr/bin:/bin MERIDANE_TILES="$tiles" "${environment[@]}" \
    "$launcher" 127.0.0.1:0 -- "$service" "${command[@]}" --idle-exit 1 \
    >/tmp/out 2>/tmp/err &
pid=$!
for _ in $(seq 200); do
    grep -q '^listening on ' /tmp/out && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
address=$(sed -n 's/^listening on //p' /tmp/out)
[ -n "$address" ] || { echo "check-sandbox: the service did not listen:" >&2; cat /tmp/err >&2; exit 1; }

exec 3<>"/dev/tcp/${address%:*}/${address##*:}"
printf 'GET /maps/api/staticmap?center=-27.5724,153.091&zoom=12&size=200x150&markers=color:red%%7Clabel:Y%%7C-27.5724,153.091 HTTP/1.0\r\n\r\n' >&3
answer=$(head -c 400 <&3 | tr -d '\r\000')
exec 3<&-
grep -q '^HTTP/1.1 200' <<<"$answer" && grep -qi '^content-type: image/png' <<<"$answer" ||
    { echo "check-sandbox: no map: $answer" >&2; cat /tmp/err >&2; kill "$pid"; exit 1; }

status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "check-sandbox: exit status $status after idle" >&2; cat /tmp/err >&2; exit 1; }
# Standard error is the journal: the service's one line at start and one at
# stop, and nothing else (a complaint, say, about a folder it may not write).
# Neither names the position asked for, which is the user's.
version=$("$service" --version 2>/dev/null | sed -n 's/^meridane-mapd //p' | sed 's/[.]/[.]/g')
start_line="^meridane-mapd $version started([^[:alnum:]]|\$)"
stop_line='^meridane-mapd stopped([^[:alnum:]]|$)'
complaints=$(grep -Ev -e "$start_line" -e "$stop_line" /tmp/err || true)
[ -z "$complaints" ] && [ "$(grep -Ec "$start_line" /tmp/err)" -le 1 ] &&
    [ "$(grep -Ec "$stop_line" /tmp/err)" -le 1 ] ||
    { echo "check-sandbox: the service complained:" >&2; cat /tmp/err >&2; exit 1; }
! grep -q -e '-27[.]57' -e '153[.]09' /tmp/err ||
    { echo "check-sandbox: the service logged the position asked for:" >&2; cat /tmp/err >&2; exit 1; }
echo "sandbox: a map answered at $address as uid $user on a read-only system, then idle exit"
