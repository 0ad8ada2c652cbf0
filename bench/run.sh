#!/bin/bash
# Throughput and latency of quorvanel next to squid (no caching), e2guardian
# (standalone filter) and a direct connection, all fetching from a local nginx
# through wrk with 64 connections; then quorvanel's resident memory with
# 1000 idle keep-alive clients. A benchmark, not a test: see bench/README.md.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
CORES=$(nproc)
DURATION=${BENCH_DURATION:-10s}
CONNECTIONS=64
THREADS=${BENCH_THREADS:-$(( CORES / 4 > 2 ? CORES / 4 : 2 ))}
NGINX_WORKERS=${BENCH_NGINX_WORKERS:-2}
IDLE_CLIENTS=${BENCH_IDLE_CLIENTS:-1000}
TARGETS=${BENCH_TARGETS:-"direct squid e2guardian quorvanel"}
QUORVANEL_BIN=${QUORVANEL_BIN:-$ROOT/build/quorvanel}
# Extra options for the daemon; larger socket buffers than the 8 KiB default.
QUORVANEL_ARGS=${QUORVANEL_ARGS:--b 262144:262144}
OBJECTS="1k:1024 100k:102400 10m:10485760"

note() { printf '%s\n' "$*" >&2; }

# ---------------------------------------------------------------- packages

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

install_packages nginx wrk python3 procps || { note "nginx and wrk are needed"; exit 1; }
HAVE_SQUID=1; install_packages squid || HAVE_SQUID=""
HAVE_E2G=1; install_packages e2guardian || HAVE_E2G=""

if [ ! -x "$QUORVANEL_BIN" ]; then
    note "building quorvanel"
    cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$ROOT/build" -j"$CORES" --target quorvanel >/dev/null
fi

# ---------------------------------------------------------------- processes

WORK=$(mktemp -d /tmp/qv-bench-XXXXXX)
chmod 755 "$WORK"   # peers drop to their own users and must reach their files
PIDS=()

# Stops one process we started: TERM, up to 10 s to finish, then KILL.
stop_pid() {
    local pid=$1 i
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 15 s) until the port accepts or the process is gone.
wait_port() {
    local port=$1 pid=$2 i
    for i in $(seq 150); do
        kill -0 "$pid" 2>/dev/null || return 1
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# start NAME PORT LOG COMMAND...: starts a peer in the background.
start() {
    local name=$1 port=$2 log=$3; shift 3
    "$@" >"$WORK/$name.out" 2>&1 &
    local pid=$!
    PIDS+=("$pid")
    if ! wait_port "$port" "$pid"; then
        note "$name did not start:"; tail -n 20 "$log" "$WORK/$name.out" >&2 2>/dev/null || true
        return 1
    fi
    eval "PID_$name=$pid"
}

# ---------------------------------------------------------------- origin

start_nginx() {
    local d=$WORK/nginx
    mkdir -p "$d/www" "$d/tmp"
    local obj
    for obj in $OBJECTS; do
        head -c "${obj#*:}" /dev/urandom >"$d/www/${obj%%:*}"
    done
    chmod -R a+rX "$d"
    NGINX_PORT=$(free_port)
    cat >"$d/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_body_temp_path $d/tmp/body;
    proxy_temp_path $d/tmp/proxy;
    fastcgi_temp_path $d/tmp/fastcgi;
    uwsgi_temp_path $d/tmp/uwsgi;
    scgi_temp_path $d/tmp/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $d/www;
    }
}
EOF
    start nginx "$NGINX_PORT" "$d/error.log" nginx -p "$d" -c "$d/nginx.conf" -g "daemon off;"
}

# ---------------------------------------------------------------- proxies

start_squid() {
    local d=$WORK/squid
    mkdir -p "$d"
    SQUID_PORT=$(free_port)
    cat >"$d/squid.conf" <<EOF
http_port 127.0.0.1:$SQUID_PORT
pid_filename $d/squid.pid
cache_log $d/cache.log
access_log stdio:$d/access.log squid
cache_store_log none
netdb_filename none
coredump_dir $d
cache deny all
cache_mem 0 MB
pinger_enable off
shutdown_lifetime 0 seconds
max_filedescriptors 65536
http_access allow localhost
http_access deny all
EOF
    [ "$(id -u)" -eq 0 ] && { echo "cache_effective_user proxy" >>"$d/squid.conf"; chown -R proxy: "$d"; }
    start squid "$SQUID_PORT" "$d/cache.log" squid -N -f "$d/squid.conf"
}

start_e2guardian() {
    local d=$WORK/e2guardian
    mkdir -p "$d"
    E2G_PORT=$(free_port)
    local https_port; https_port=$(free_port)
    # The packaged configuration, listening on our port and writing into our
    # directory; with no upstream proxy named it fetches from origins itself.
    sed -e "s|^filterip =.*|filterip = 127.0.0.1|" \
        -e "s|^filterports = .*|filterports = $E2G_PORT|" \
        -e "s|^transparenthttpsport = .*|transparenthttpsport = $https_port|" \
        -e "s|^#\{0,1\}pidfilename = .*|pidfilename = '$d/e2guardian.pid'|" \
        -e "s|^#\{0,1\}loglocation = .*|loglocation = '$d/access.log'|" \
        -e "s|^#\{0,1\}proxyip = .*|#proxyip =|" \
        /etc/e2guardian/e2guardian.conf >"$d/e2guardian.conf"
    cp /etc/e2guardian/e2guardianf1.conf "$d/"
    [ "$(id -u)" -eq 0 ] && chown -R e2guardian: "$d" 2>/dev/null || true
    start e2guardian "$E2G_PORT" "$d/access.log" e2guardian -N -c "$d/e2guardian.conf"
}

start_quorvanel() {
    local d=$WORK/quorvanel
    mkdir -p "$d/modules"
    QV_PORT=$(free_port)
    printf '<?xml version="1.0" ?>\n<quorvanel>\n</quorvanel>\n' >"$d/quorvanel.xml"
    start quorvanel "$QV_PORT" "$d/activity.log" "$QUORVANEL_BIN" \
        -s "$ROOT/conf/section.xml" -c "$d/quorvanel.xml" -l "$d/activity.log" \
        -a "$d/access.log" -e "$d/extended.log" -m "$d/modules" -r "$d/performance.log" \
        -L "127.0.0.1:$QV_PORT" $QUORVANEL_ARGS -f
}

# ---------------------------------------------------------------- measuring

RESULTS=$WORK/results.tsv
: >"$RESULTS"

# measure TARGET PORT: one wrk run per object; appends to $RESULTS.
measure() {
    local target=$1 port=$2 obj name line
    for obj in $OBJECTS; do
        name=${obj%%:*}
        line=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 10s \
                   -s "$HERE/proxy.lua" "http://127.0.0.1:$port/" \
                   -- "http://127.0.0.1:$NGINX_PORT/$name" | grep '^RESULT' || true)
        if [ -z "$line" ]; then
            note "$target $name: wrk gave no result"
            continue
        fi
        # shellcheck disable=SC2086
        set -- $line
        awk -v t="$target" -v o="$name" -v n="$2" -v b="$3" -v us="$4" -v p99="$5" \
            -v errs="$(( $6 + $7 + $8 + ${10} ))" -v bad="$9" 'BEGIN {
                s = us / 1e6
                flag = "ok"
                if (n == 0) flag = "no answers"
                else if (bad > n / 200) flag = sprintf("%d non-2xx/3xx", bad)
                else if (errs > 0) flag = sprintf("%d socket errors", errs)
                printf "%s\t%s\t%.0f\t%.1f\t%.2f\t%s\n", t, o, n / s, b / s / 1e6, p99 / 1000, flag
            }' >>"$RESULTS"
        note "done: $target $name"
    done
}

report() {
    echo
    echo "machine: $CORES cores; wrk: $THREADS threads, $CONNECTIONS connections, $DURATION per run"
    echo
    awk -F'\t' 'BEGIN { printf "%-11s %-6s %12s %10s %9s  %s\n", "target", "object", "requests/s", "MB/s", "p99 ms", "note" }
                { printf "%-11s %-6s %12s %10s %9s  %s\n", $1, $2, $3, $4, $5, $6 }' "$RESULTS"
    echo
    if ! grep -q '^quorvanel' "$RESULTS"; then
        echo "no quorvanel results to compare"
        return
    fi
    echo "quorvanel relative to each peer (requests/s ratio; p99 ratio, lower is better):"
    awk -F'\t' '$1 == "quorvanel" { qr[$2] = $3; qp[$2] = $5; qf[$2] = $6 }
                { rows[NR] = $0 }
                END {
                    for (i = 1; i <= NR; i++) {
                        split(rows[i], f, "\t")
                        if (f[1] == "quorvanel" || !(f[2] in qr)) continue
                        r = (f[3] > 0) ? sprintf("%.2f", qr[f[2]] / f[3]) : "-"
                        p = (f[5] > 0) ? sprintf("%.2f", qp[f[2]] / f[5]) : "-"
                        note = (qf[f[2]] != "ok" || f[6] != "ok") ? "  (not comparable: a run had errors)" : ""
                        printf "  vs %-11s %-6s %8s x req/s %8s x p99%s\n", f[1], f[2], r, p, note
                    }
                }' "$RESULTS"
}

# ---------------------------------------------------------------- run

start_nginx || exit 1
for target in $TARGETS; do
    case $target in
        direct) measure direct "$NGINX_PORT" ;;
        squid)
            if [ -z "$HAVE_SQUID" ]; then note "squid skipped: package not available"
            elif start_squid; then measure squid "$SQUID_PORT"
            else note "squid skipped: it did not start"; fi ;;
        e2guardian)
            if [ -z "$HAVE_E2G" ]; then note "e2guardian skipped: package not available"
            elif start_e2guardian; then measure e2guardian "$E2G_PORT"
            else note "e2guardian skipped: it did not start"; fi ;;
        quorvanel)
            if start_quorvanel; then measure quorvanel "$QV_PORT"
            else note "quorvanel skipped: it did not start"; fi ;;
        *) note "unknown target $target" ;;
    esac
done

report

if [ -n "${PID_quorvanel:-}" ] && [ "$IDLE_CLIENTS" -gt 0 ]; then
    echo
    echo "quorvanel with $IDLE_CLIENTS idle keep-alive clients:"
    python3 "$HERE/idle_clients.py" --proxy "127.0.0.1:$QV_PORT" --pid "$PID_quorvanel" \
        --count "$IDLE_CLIENTS" --url "http://127.0.0.1:$NGINX_PORT/1k" |
        awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
               sub(/.*answers=/, "", $0)
               printf "  resident memory %.1f MiB before, %.1f MiB with %d clients open (%d kept open, %.1f KiB each), %d threads; answers: %s\n",
                      v["rss_before_kib"] / 1024, v["rss_after_kib"] / 1024, v["clients"], v["kept_open"],
                      (v["rss_after_kib"] - v["rss_before_kib"]) / v["clients"], v["threads"], $0 }'
fi
