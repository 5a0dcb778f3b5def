#!/usr/bin/env bash
# Runs every ```sh block of an operator page, in order, as one script with the built programs
# first in PATH, so the page fails its test the day one of its commands stops working.
# Usage: run_operators.sh <page.md>   (TW_BIN_DIR: directory of the built programs)
# The page uses fixed ports. In a network namespace of its own (unshare) they cannot meet anything
# else on this machine.
set -euo pipefail

page=$(realpath "${1:?usage: run_operators.sh PAGE.md}")
bin_dir=$(realpath "${TW_BIN_DIR:?TW_BIN_DIR must name the directory of the built programs}")
work=$(mktemp -d /tmp/tw-docs-XXXXXX)
runner_pid=""
cleanup() {
    # The page starts servers in the background; whatever a failed block left running goes too.
    if [[ -n "$runner_pid" ]]; then kill -KILL -- "-$runner_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

{
    echo 'set -eu'
    echo "export PATH='$bin_dir':\"\$PATH\" TMPDIR='$work'"
    # Each block is announced, so a failure names the block it happened in.
    awk '
        /^```sh[[:space:]]*$/ { inside = 1; n++; printf "echo \"--- block %d (line %d)\" >&2\n", n, NR + 1; next }
        /^```/ && inside { inside = 0; next }
        inside { print }
    ' "$page"
} >"$work/page.sh"

blocks=$(grep -c '^```sh' "$page" || true)
if [[ "$blocks" -eq 0 ]]; then
    echo "no sh blocks in $page" >&2
    exit 1
fi

if unshare --net --map-root-user true 2>/dev/null && command -v ip >/dev/null; then
    mode=namespace
else
    # Without a namespace the commands still run as written, on this machine's loopback; a port
    # that something else holds would make them fail for a reason that is not theirs.
    mode=shared
    for port in 19090 19091 8443 8444 8445 9464; do
        if ss -Htanl "sport = :$port" | grep -q . || ss -Huanl "sport = :$port" | grep -q .; then
            echo "port $port is in use on this machine and no network namespace can be made" >&2
            exit 1
        fi
    done
fi

echo "running $blocks blocks of $page ($mode)" >&2
command=(bash "$work/page.sh")
if [[ $mode == namespace ]]; then
    command=(unshare --net --map-root-user bash -c 'ip link set lo up && exec bash "$0"' "$work/page.sh")
fi
# In a process group of its own, so everything the page started can be found and stopped, and
# bounded: the page's slowest step is a job of a few seconds.
status=0
setsid timeout -s KILL 180 "${command[@]}" &
runner_pid=$!
wait "$runner_pid" || status=$?
# Servers still running now were started and never stopped by the page.
if kill -0 -- "-$runner_pid" 2>/dev/null; then
    echo "the page left processes running:" >&2
    pgrep -g "$runner_pid" -a >&2 || true
    status=1
fi
if [[ $status -ne 0 ]]; then
    # The servers' own words on what went wrong are in the logs the page wrote.
    for log in "$work"/tmp.*/*.log; do
        [[ -f "$log" ]] && { echo "--- ${log#"$work"/}" >&2; tail -n 5 "$log" >&2; }
    done
fi
exit "$status"
