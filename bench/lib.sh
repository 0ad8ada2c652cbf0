# Helpers shared by the benchmark scripts: Debian packages, free loopback
# ports, and processes that are all stopped, with the temporary directory
# removed, when the script exits. Sourced, not run.
# shellcheck shell=bash

note() { printf '%s\n' "$*" >&2; }

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

install_packages() {
    local missing=() pkg
    for pkg in "$@"; do have_pkg "$pkg" || missing+=("$pkg"); done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        note "missing packages (install them as root): ${missing[*]}"
        return 1
    fi
    # Keep the packages' own services from starting on their default ports.
    local guard=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        guard=/usr/sbin/policy-rc.d
        printf '#!/bin/sh\nexit 101\n' >"$guard"
        chmod 755 "$guard"
    fi
    local rc=0
    [ -n "${APT_UPDATED:-}" ] || { apt-get update -qq >/dev/null && APT_UPDATED=1; } || rc=1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null || rc=1
    [ -n "$guard" ] && rm -f "$guard"
    return $rc
}

# Builds the daemon into build/ when QUORVANEL_BIN is not there yet.
build_if_missing() {
    [ -x "$QUORVANEL_BIN" ] && return 0
    note "building quorvanel"
    cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$ROOT/build" -j"$(nproc)" --target quorvanel >/dev/null
}

# The scripts and the daemon hold thousands of sockets.
open_files_raised() { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }

WORK=$(mktemp -d /tmp/qv-bench-XXXXXX)
chmod 755 "$WORK"
PIDS=()

# Stops one process we started: TERM, up to 10 s to finish, then KILL.
stop_pid() {
    local pid=$1 _
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
    # BENCH_KEEP_WORK=1 keeps the logs for a closer look at a fault.
    if [ "${BENCH_KEEP_WORK:-0}" = 1 ]; then note "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 15 s) until the port accepts or the process is gone.
wait_port() {
    local port=$1 pid=$2 _
    for _ in $(seq 150); do
        kill -0 "$pid" 2>/dev/null || return 1
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# start NAME PORT LOG COMMAND...: starts a process in the background, waits
# for its port and sets PID_<NAME>.
start() {
    local name=$1 port=$2 log=$3; shift 3
    "$@" >"${START_STDOUT:-$WORK/$name.out}" 2>>"$WORK/$name.out" &
    local pid=$!
    PIDS+=("$pid")
    if ! wait_port "$port" "$pid"; then
        note "$name did not start:"; tail -n 20 "$log" "$WORK/$name.out" >&2 2>/dev/null || true
        return 1
    fi
    eval "PID_$name=$pid"
}
