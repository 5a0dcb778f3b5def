#!/usr/bin/env bash
# Checks the Debian packages made by scripts/package: contents, modes, control data, the unit,
# the shipped settings file against the server, and an install, upgrade, remove and purge cycle
# in a throwaway root (dpkg --root, maintainer scripts run without chroot under DPKG_ROOT).
# Usage: check_packages.sh <directory with the .deb files>
set -euo pipefail

dir=$(cd "${1:?usage: check_packages.sh PACKAGE_DIR}" && pwd)
work=$(mktemp -d /tmp/tw-package-XXXXXX)
server_pid=""
cleanup() {
    if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_eq() { # what, expected, actual
    if [[ "$2" != "$3" ]]; then
        fail "$1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
    fi
}

one_deb() {
    local matches=("$dir"/"$1"_*.deb)
    if [[ ${#matches[@]} -ne 1 || ! -f ${matches[0]} ]]; then
        echo "FAIL: expected one $1 package in $dir" >&2
        exit 1
    fi
    echo "${matches[0]}"
}
server_deb=$(one_deb tidewell-reflector)
app_deb=$(one_deb tidewell)

# --- contents: exactly these paths, modes and owners, nothing else -----------------------------
listing() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }' | sort -k3; }

expect_eq "tidewell-reflector contents" "$(
    cat <<'EOF'
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/tidewell/
-rw-r----- root/root ./etc/tidewell/tidewell.env
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/tidewell-reflector.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/tidewell-probe
-rwxr-xr-x root/root ./usr/bin/tidewell-reflector
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/sysusers.d/
-rw-r--r-- root/root ./usr/lib/sysusers.d/tidewell.conf
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tidewell-reflector/
-rw-r--r-- root/root ./usr/share/doc/tidewell-reflector/operators.md
EOF
)" "$(listing "$server_deb")"

expect_eq "tidewell contents" "$(
    cat <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/tidewell
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/tidewell.desktop
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/tidewell.svg
EOF
)" "$(listing "$app_deb")"

# --- control data ------------------------------------------------------------------------------
mkdir "$work/control"
dpkg-deb -e "$server_deb" "$work/control"
expect_eq "conffiles" "/etc/tidewell/tidewell.env" "$(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
    if [[ ! -x "$work/control/$script" ]]; then
        fail "$script missing or not executable"
    elif ! sh -n "$work/control/$script"; then
        fail "$script is not valid sh"
    fi
done
depends=$(dpkg-deb -f "$server_deb" Depends)
# Library dependencies come from the binaries, so they name at least the C library and TLS.
for needed in libc6 libssl3 libcurl4 "adduser | systemd"; do
    [[ "$depends" == *"$needed"* ]] || fail "tidewell-reflector Depends lacks $needed: $depends"
done
app_depends=$(dpkg-deb -f "$app_deb" Depends)
for needed in libc6 libqt6widgets6 qt6-qpa-plugins; do
    [[ "$app_depends" == *"$needed"* ]] || fail "tidewell Depends lacks $needed: $app_depends"
done
for deb in "$server_deb" "$app_deb"; do
    # Description lines after the summary are indented by one space; two would mean verbatim.
    if dpkg-deb -f "$deb" Description | tail -n +2 | grep -q '^  '; then
        fail "$(basename "$deb"): description lines indented twice"
    fi
done
expect_eq "package names" "tidewell-reflector tidewell" \
    "$(dpkg-deb -f "$server_deb" Package) $(dpkg-deb -f "$app_deb" Package)"

# --- unpacked files ----------------------------------------------------------------------------
root="$work/unpacked"
dpkg-deb -x "$server_deb" "$root"
dpkg-deb -x "$app_deb" "$root"

if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root/usr/share/applications/tidewell.desktop" || fail "desktop entry"
else
    echo "skip: desktop-file-validate is not installed"
fi
grep -qx 'Name\[zh_CN\]=澜汐仪' "$root/usr/share/applications/tidewell.desktop" ||
    fail "desktop entry lacks its Chinese name"
grep -qx 'Exec=tidewell' "$root/usr/share/applications/tidewell.desktop" || fail "desktop Exec"
grep -qx 'Icon=tidewell' "$root/usr/share/applications/tidewell.desktop" || fail "desktop Icon"

unit="$root/lib/systemd/system/tidewell-reflector.service"
for line in 'User=tidewell' 'ExecStart=/usr/bin/tidewell-reflector -env /etc/tidewell/tidewell.env' \
    'KillSignal=SIGTERM' 'Restart=on-failure' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
    'CapabilityBoundingSet=' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
    grep -qxF "$line" "$unit" || fail "unit lacks: $line"
done

if ! command -v systemd-analyze >/dev/null; then
    echo "skip: systemd-analyze is not installed"
else
    # --root resolves the unit's programs inside the unpacked tree rather than on this machine;
    # the targets it refers to come from this machine's systemd.
    verify_root="$work/verify"
    cp -a "$root" "$verify_root"
    cp -an /lib/systemd/system/. "$verify_root/lib/systemd/system/"
    if ! out=$(systemd-analyze verify --root="$verify_root" \
        /lib/systemd/system/tidewell-reflector.service 2>&1); then
        fail "systemd-analyze verify: $out"
    elif [[ -n "$out" ]]; then
        fail "systemd-analyze verify complains: $out"
    fi
    # The exposure score is worked out from the unit alone; keep it in the "OK" band.
    if ! out=$(systemd-analyze security --offline=yes --root="$root" --threshold=25 \
        /lib/systemd/system/tidewell-reflector.service 2>&1); then
        fail "systemd-analyze security: $(tail -n 3 <<<"$out")"
    else
        echo "unit exposure: $(grep -o 'Overall exposure level.*' <<<"$out")"
    fi
fi

if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$server_deb" "$app_deb" || fail "lintian"
else
    echo "skip: lintian is not installed"
fi

# --- the settings file, read by the packaged server ----------------------------------------------
env_file="$root/etc/tidewell/tidewell.env"
server="$root/usr/bin/tidewell-reflector"
if grep -vE '^(#.*)?$' "$env_file" >/dev/null; then
    fail "the shipped settings file sets something; every line is a comment"
fi
# Every variable the server documents is listed, with the default the server documents.
usage=$("$server" -h 2>&1 || true)
variables=$(grep -oE '对应 TW_[A-Z_]+' <<<"$usage" | cut -d' ' -f2 | sort -u)
[[ -n "$variables" ]] || fail "no variables found in the usage text"
for v in $variables; do
    grep -qE "^#$v=" "$env_file" || fail "settings file lacks $v"
done
# With every line uncommented the file holds the defaults: the server must accept all of them,
# and the line it logs must match what it logs with no file at all.
sed -E 's/^#(TW_[A-Z_]+=)/\1/' "$env_file" >"$work/all.env"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run_server() { # log file, extra args...
    local log=$1
    shift
    (cd "$work" && exec "$server" -bind 127.0.0.1 -tcp-port "$port" -udp-port "$port" "$@") \
        >/dev/null 2>"$log" &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q 'UDP reflector listening' "$log" && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "server did not start: $(cat "$log")"
    return 1
}
stop_server() { # log file; SIGTERM must end it cleanly
    kill -TERM "$server_pid"
    local status=0
    wait "$server_pid" || status=$?
    server_pid=""
    [[ $status -eq 0 ]] || fail "server ended with status $status on SIGTERM"
    grep -q 'shutting down' "$1" || fail "no shutdown line after SIGTERM"
}
summary() { grep -o '生效配置 .*' "$1" | sed -e 's/ 配置文件=.*//'; }
if run_server "$work/defaults.log"; then stop_server "$work/defaults.log"; fi
if run_server "$work/file.log" -env "$work/all.env"; then stop_server "$work/file.log"; fi
grep -q "配置文件=$work/all.env" "$work/file.log" || fail "server did not read the settings file"
expect_eq "defaults in the settings file" "$(summary "$work/defaults.log")" "$(summary "$work/file.log")"

# --- install, upgrade, remove, purge in a throwaway root ------------------------------------------
if [[ $(id -u) -ne 0 ]]; then
    echo "skip: the dpkg cycle needs root to give files their owners"
else
    R="$work/root"
    mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" \
        "$R/etc/systemd/system/multi-user.target.wants"
    touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
    # What the throwaway root holds before the packages, apart from dpkg's own records.
    snapshot() { (cd "$R" && find . -path ./var/lib/dpkg -prune -o -print | sort); }
    before=$(snapshot)
    dpkg_root() {
        DPKG_ROOT="$R" dpkg --root="$R" --force-script-chrootless --force-depends \
            --force-confold --no-triggers --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 ||
            {
                fail "dpkg $*: $(cat "$work/dpkg.log")"
                return 1
            }
    }
    status_of() { dpkg-query --admindir="$R/var/lib/dpkg" -W -f='${Status} ${Version}' "$1" 2>/dev/null || true; }

    version=$(dpkg-deb -f "$server_deb" Version)
    dpkg_root -i "$server_deb" "$app_deb"
    expect_eq "installed" "install ok installed $version" "$(status_of tidewell-reflector)"
    [[ -x "$R/usr/bin/tidewell-reflector" && -x "$R/usr/bin/tidewell" ]] || fail "programs not installed"
    uid=$(awk -F: '$1 == "tidewell" { print $3 }' "$R/etc/passwd")
    gid=$(awk -F: '$1 == "tidewell" { print $3 }' "$R/etc/group")
    [[ -n "$uid" && -n "$gid" && "$uid" -lt 1000 ]] || fail "no system user tidewell: uid=$uid gid=$gid"
    expect_eq "settings file owner and mode" "0:$gid 640" "$(stat -c '%u:%g %a' "$R/etc/tidewell/tidewell.env")"

    # An operator's edit and enablement.
    echo 'TW_MODE=both' >>"$R/etc/tidewell/tidewell.env"
    ln -s /lib/systemd/system/tidewell-reflector.service \
        "$R/etc/systemd/system/multi-user.target.wants/tidewell-reflector.service"

    # The same package with a higher version is an upgrade; the edit must survive it.
    dpkg-deb -R "$server_deb" "$work/next"
    sed -i "s/^Version: .*/Version: $version+1/" "$work/next/DEBIAN/control"
    dpkg-deb -Zxz -b "$work/next" "$work/next.deb" >/dev/null
    dpkg_root -i "$work/next.deb"
    expect_eq "upgraded" "install ok installed $version+1" "$(status_of tidewell-reflector)"
    expect_eq "edit kept on upgrade" "TW_MODE=both" "$(tail -n 1 "$R/etc/tidewell/tidewell.env")"
    expect_eq "owner and mode kept on upgrade" "0:$gid 640" "$(stat -c '%u:%g %a' "$R/etc/tidewell/tidewell.env")"
    [[ ! -e "$R/etc/tidewell/tidewell.env.dpkg-dist" ]] || fail "upgrade left tidewell.env.dpkg-dist"

    dpkg_root -r tidewell-reflector
    expect_eq "removed" "deinstall ok config-files $version+1" "$(status_of tidewell-reflector)"
    [[ ! -e "$R/usr/bin/tidewell-reflector" && ! -e "$R/lib/systemd/system/tidewell-reflector.service" ]] ||
        fail "remove left the program or the unit"
    expect_eq "edit kept on remove" "TW_MODE=both" "$(tail -n 1 "$R/etc/tidewell/tidewell.env")"

    dpkg_root -P tidewell-reflector tidewell
    expect_eq "purged" "" "$(status_of tidewell-reflector)"
    # The user stays by design; the lock files are the user tools' own.
    after=$(snapshot | grep -vE '^\./etc/(passwd|group|shadow|gshadow|\.pwd\.lock)-?$')
    expect_eq "nothing left after purge" "$before" "$after"
    echo "dpkg cycle in $R: install, upgrade, remove, purge done"
fi

if ((failures > 0)); then
    echo "$failures package check(s) failed" >&2
    exit 1
fi
echo "packages OK: $(basename "$server_deb") $(basename "$app_deb")"
