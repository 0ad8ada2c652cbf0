#!/bin/bash
# Soak and abuse rounds against quorvanel with its cache on: a long mixed
# load with the resident memory traced, slow and idle clients beside a normal
# one, a descriptor limit far below the load, and kill -9 under load with the
# disk store checked afterwards. A benchmark, not a test: see bench/README.md.
# PID_<name> and PORT_<name> are set through eval by start and start_daemon.
# shellcheck disable=SC2154
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
CORES=$(nproc)
ROUNDS=${ABUSE_ROUNDS:-"soak slow fdlimit kill"}
THREADS=${BENCH_THREADS:-$(( CORES / 4 > 2 ? CORES / 4 : 2 ))}
SOAK_DURATION=${SOAK_DURATION:-600}
SOAK_CONNECTIONS=${SOAK_CONNECTIONS:-64}
RSS_INTERVAL=${RSS_INTERVAL:-30}
SLOW_CLIENTS=${SLOW_CLIENTS:-2000}
IDLE_CLIENTS=${IDLE_CLIENTS:-5000}
SLOW_PHASE=${SLOW_PHASE:-20}
SLOW_BURST=${SLOW_BURST:-60}
SLOW_BYTE_INTERVAL=${SLOW_BYTE_INTERVAL:-3}
SLOW_MAX_THREADS=${SLOW_MAX_THREADS:-16000}
FD_LIMIT=${FD_LIMIT:-256}
FD_CLIENTS=${FD_CLIENTS:-400}
FD_DURATION=${FD_DURATION:-30}
KILL_OBJECTS=${KILL_OBJECTS:-200}
KILL_AFTER=${KILL_AFTER:-10}
KEEP_TIMEOUT=${ABUSE_KEEP_TIMEOUT:-300}
QUORVANEL_BIN=${QUORVANEL_BIN:-$ROOT/build/quorvanel}
QUORVANEL_ARGS=${QUORVANEL_ARGS:--b 131072:262144}
SIZES="1k:1024 100k:102400 1m:1048576"

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

install_packages nginx wrk python3 procps curl util-linux || { note "nginx, wrk, curl and prlimit are needed"; exit 1; }

build_if_missing

# The slow and idle round holds thousands of sockets in this script and in
# the daemon alike.
open_files_raised

# ---------------------------------------------------------------- origin

# nginx serves the objects under three rules: /cached/ fresh for an hour,
# /reval/ stale at once (max-age=0), so checked with the origin on every use,
# /private/ never stored.
start_nginx() {
    local d=$WORK/nginx obj i
    mkdir -p "$d/www/objects" "$d/tmp"
    for obj in $SIZES; do
        head -c "${obj#*:}" /dev/urandom >"$d/www/${obj%%:*}"
    done
    # Objects of the kill round: 1 KiB to 1 MiB, doubling in turn.
    for i in $(seq "$KILL_OBJECTS"); do
        head -c $(( 1024 << (i % 11) )) /dev/urandom >"$d/www/objects/$(printf '%04d' "$i")"
    done
    chmod -R a+rX "$d"
    NGINX_DIR=$d
    NGINX_PORT=$(free_port)
    cat >"$d/nginx.conf" <<CONF
worker_processes 2;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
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
        location /cached/ { alias $d/www/; add_header Cache-Control "max-age=3600"; }
        location /reval/ { alias $d/www/; add_header Cache-Control "max-age=0"; }
        location /private/ { alias $d/www/; add_header Cache-Control "no-store"; }
    }
}
CONF
    start nginx "$NGINX_PORT" "$d/error.log" nginx -p "$d" -c "$d/nginx.conf" -g "daemon off;"
}

# ---------------------------------------------------------------- the daemon

# daemon_config STORE: one rule for everyone and the cache on, in memory and
# in a disk store in the directory STORE.
daemon_config() {
    cat <<CONF
<?xml version="1.0" ?>
<quorvanel>
<access><policy>1</policy><ntlm>false</ntlm><allow><enabled>true</enabled><comment>loopback</comment><log>false</log><ldap_profiles/><interfaces/><client_ranges>127.0.0.1</client_ranges><auth_mode>0</auth_mode><user/><password/><permissions>127</permissions><bypass>0</bypass><interface_user/><interface_password/><add_profiles/></allow></access>
<general><hostname>proxy.test</hostname><tempdir>/tmp</tempdir><linelength>0</linelength><poolsize>10</poolsize><pooltimeout>10</pooltimeout><rule><enabled>1</enabled><comment>all</comment><ldapprofiles/><profiles/><ctimeout>10</ctimeout><timeout>30</timeout><keeptimeout>$KEEP_TIMEOUT</keeptimeout><maxdbuffer>1M</maxdbuffer><maxubuffer>64K</maxubuffer><bufferwait>0</bufferwait><cportrange>443</cportrange><encodemime/><compressout>0</compressout><compressin>0</compressin><xforwardedfor>0</xforwardedfor><via>0</via></rule></general>
<cache><enabled>1</enabled><violations>0</violations><memorysize>64M</memorysize><memoryextra>8M</memoryextra><minsize>0</minsize><maxsize>2M</maxsize><prefetchwindow>0</prefetchwindow><icpport>0</icpport><icptimeout>2</icptimeout><storeselection>0</storeselection><journallimit>0</journallimit><cleaninterval>0</cleaninterval><store><enabled>1</enabled><comment>bench store</comment><profiles/><directory>$1</directory><size>512M</size><cleanamount>8M</cleanamount><md5>1</md5></store><refresh><enabled>1</enabled><comment>everyone</comment><profiles/><cache>1</cache><minmod>0</minmod><maxage>86400</maxage><defaultage>3600</defaultage><lmfactor>10</lmfactor></refresh></cache>
</quorvanel>
CONF
}

# start_daemon NAME STORE [PREFIX...] [-- OPTIONS...]: the daemon in the
# foreground on a free port, its store in STORE, run through PREFIX (such as
# prlimit) and with extra OPTIONS. Sets PORT_<NAME> and PID_<NAME>.
start_daemon() {
    local name=$1 store=$2; shift 2
    local prefix=() options=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do prefix+=("$1"); shift; done
    [ $# -gt 0 ] && { shift; options=("$@"); }
    local d=$WORK/$name
    mkdir -p "$d/modules" "$store"
    [ -s "$d/quorvanel.xml" ] || daemon_config "$store" >"$d/quorvanel.xml"
    local port; port=$(free_port)
    # shellcheck disable=SC2086
    START_STDOUT=/dev/null start "$name" "$port" "$d/activity.log" "${prefix[@]}" "$QUORVANEL_BIN" \
        -s "$ROOT/conf/section.xml" -c "$d/quorvanel.xml" -l "$d/activity.log" \
        -a "$d/access.log" -m "$d/modules" -r "$d/performance.log" \
        -L "127.0.0.1:$port" $QUORVANEL_ARGS "${options[@]}" -f || return 1
    eval "PORT_$name=$port"
}

# status_field PID NAME: a field of /proc/PID/status (VmRSS in KiB, Threads).
status_field() {
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null || true
}

mib() { awk -v k="${1:-0}" 'BEGIN { printf "%.1f", k / 1024 }'; }

# daemon_state NAME PID: whether the daemon is still running, as one line.
daemon_state() {
    if kill -0 "$2" 2>/dev/null; then
        echo "  daemon still running: VmRSS $(mib "$(status_field "$2" VmRSS)") MiB, $(status_field "$2" Threads) threads"
    else
        local rc=0; wait "$2" 2>/dev/null || rc=$?
        echo "  FAULT: the daemon is gone (exit status $rc); log: $WORK/$1/activity.log"
        tail -n 5 "$WORK/$1/activity.log" 2>/dev/null | sed 's/^/    /'
    fi
}

# wrk_summary LINE: requests/s, MB/s, p99 and failures from proxy.lua's RESULT line.
wrk_summary() {
    # shellcheck disable=SC2086
    set -- $1
    awk -v n="$2" -v b="$3" -v us="$4" -v p99="$5" -v c="$6" -v r="$7" -v w="$8" -v st="$9" -v t="${10}" 'BEGIN {
        s = us / 1e6
        printf "%d answers in %.0f s: %.0f requests/s, %.1f MB/s, p99 %.2f ms; failures: %d connect, %d read, %d write, %d timeout, %d non-2xx/3xx (%d in all)\n",
               n, s, n / s, b / s / 1e6, p99 / 1000, c, r, w, t, st, c + r + w + t + st }'
}

# access_statuses NAME: the answers in the daemon's access log, by cache code
# and status, on one line.
access_statuses() {
    awk 'NF > 4 && $1 !~ /^#/ && $4 ~ /\// { n[$4]++ } END { for (c in n) printf "%d %s, ", n[c], c }' \
        "$WORK/$1/access.log" 2>/dev/null | sed 's/, $//'
}

url_of() { echo "http://127.0.0.1:$NGINX_PORT/$1"; }

# ---------------------------------------------------------------- rounds

round_soak() {
    echo "== soak: $SOAK_CONNECTIONS keep-alive clients for ${SOAK_DURATION} s over cached, revalidated and private objects of 1 KiB to 1 MiB"
    start_daemon soak "$WORK/soak/store" || { note "soak skipped: the daemon did not start"; return; }
    local urls=() rule obj
    for rule in cached reval private; do
        for obj in $SIZES; do urls+=("$(url_of "$rule/${obj%%:*}")"); done
    done
    wrk -t"$THREADS" -c"$SOAK_CONNECTIONS" -d"${SOAK_DURATION}s" --timeout 10s -s "$HERE/proxy.lua" \
        "http://127.0.0.1:$PORT_soak/" -- "${urls[@]}" >"$WORK/soak/wrk.out" 2>&1 &
    local wrk_pid=$! t=0
    echo "  t=0 s VmRSS $(mib "$(status_field "$PID_soak" VmRSS)") MiB"
    # Bounded: wrk stops itself after its duration; a minute of grace.
    while kill -0 "$wrk_pid" 2>/dev/null && [ "$t" -lt $(( SOAK_DURATION + 60 )) ]; do
        sleep 1; t=$(( t + 1 ))
        if [ $(( t % RSS_INTERVAL )) -eq 0 ]; then
            echo "  t=$t s VmRSS $(mib "$(status_field "$PID_soak" VmRSS)") MiB, $(status_field "$PID_soak" Threads) threads"
        fi
    done
    kill "$wrk_pid" 2>/dev/null || true
    wait "$wrk_pid" 2>/dev/null || true
    local line; line=$(grep '^RESULT' "$WORK/soak/wrk.out" || true)
    if [ -n "$line" ]; then echo "  $(wrk_summary "$line")"; else echo "  wrk gave no result"; fi
    echo "  access log: $(access_statuses soak)"
    sleep 10
    echo "  10 s after the load: VmRSS $(mib "$(status_field "$PID_soak" VmRSS)") MiB"
    daemon_state soak "$PID_soak"
    stop_pid "$PID_soak"
}

round_slow() {
    echo "== slow and idle: $SLOW_CLIENTS slow clients (one header byte every $SLOW_BYTE_INTERVAL s) and $IDLE_CLIENTS idle keep-alive clients for $SLOW_BURST s; a normal client fetches 1 KiB once a second"
    echo "  daemon thread limit -t $SLOW_MAX_THREADS, descriptors $(ulimit -n), keep-alive timeout $KEEP_TIMEOUT s"
    start_daemon slow "$WORK/slow/store" -- -t "$SLOW_MAX_THREADS" || { note "slow skipped: the daemon did not start"; return; }
    # The highest thread count while the clients are held, sampled each second.
    local most
    (
        end=$(( SECONDS + 2 * SLOW_PHASE + SLOW_BURST + 120 ))
        while [ $SECONDS -lt $end ] && kill -0 "$PID_slow" 2>/dev/null; do
            status_field "$PID_slow" Threads; sleep 1
        done
    ) >"$WORK/slow/threads" &
    local sampler=$!
    python3 "$HERE/slow_clients.py" --proxy "127.0.0.1:$PORT_slow" --url "$(url_of cached/1k)" \
        --slow "$SLOW_CLIENTS" --idle "$IDLE_CLIENTS" --byte-interval "$SLOW_BYTE_INTERVAL" \
        --phase "$SLOW_PHASE" --burst "$SLOW_BURST" | sed 's/^/  /'
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    most=$(sort -n "$WORK/slow/threads" | tail -n 1)
    echo "  the daemon's threads at most: $most"
    daemon_state slow "$PID_slow"
    stop_pid "$PID_slow"
}

# first_answer PORT: seconds until a 1 KiB fetch is answered 200 (each try
# bounded by a second; at most 30 s), and the last try's own time.
first_answer() {
    local port=$1 start now code took i
    start=$(date +%s.%N)
    for i in $(seq 300); do
        read -r code took < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 1 \
            -x "http://127.0.0.1:$port" "$(url_of cached/1k)" || true) || true
        if [ "${code:-0}" = 200 ]; then
            now=$(date +%s.%N)
            awk -v a="$start" -v b="$now" -v t="$took" -v n="$i" 'BEGIN {
                printf "recovered: a normal request was answered %.2f s after the load stopped (try %d, itself %.3f s)\n", b - a, n, t }'
            return
        fi
        sleep 0.1
    done
    echo "NOT recovered: no normal request was answered within 30 s"
}

round_fdlimit() {
    echo "== descriptor limit: the daemon under a limit of $FD_LIMIT descriptors, $FD_CLIENTS concurrent keep-alive clients for $FD_DURATION s"
    start_daemon fdlimit "$WORK/fdlimit/store" prlimit --nofile="$FD_LIMIT:$FD_LIMIT" -- \
        || { note "fdlimit skipped: the daemon did not start"; return; }
    wrk -t"$THREADS" -c"$FD_CLIENTS" -d"${FD_DURATION}s" --timeout 5s -s "$HERE/proxy.lua" \
        "http://127.0.0.1:$PORT_fdlimit/" -- "$(url_of cached/1k)" "$(url_of private/100k)" >"$WORK/fdlimit/wrk.out" 2>&1 &
    local wrk_pid=$! line
    # wrk counts no failure for a client whose connection waits unaccepted
    # in the listen queue: the descriptors in use mid-load show those.
    sleep $(( FD_DURATION / 2 ))
    echo "  mid-load: $(find "/proc/$PID_fdlimit/fd" -mindepth 1 2>/dev/null | wc -l) descriptors open in the daemon (limit $FD_LIMIT), $(status_field "$PID_fdlimit" Threads) threads"
    wait "$wrk_pid" 2>/dev/null || true
    line=$(grep '^RESULT' "$WORK/fdlimit/wrk.out" || true)
    if [ -n "$line" ]; then echo "  during: $(wrk_summary "$line")"; else echo "  wrk gave no result"; fi
    echo "  access log: $(access_statuses fdlimit)"
    echo "  $(first_answer "$PORT_fdlimit")"
    echo "  activity log: $(wc -l <"$WORK/fdlimit/activity.log") lines, $(grep -ci 'too many open files' "$WORK/fdlimit/activity.log" || true) about too many open files"
    daemon_state fdlimit "$PID_fdlimit"
    stop_pid "$PID_fdlimit"
}

round_kill() {
    echo "== kill -9 under load: $KILL_OBJECTS cacheable objects of 1 KiB to 1 MiB, the daemon killed after $KILL_AFTER s of load and started again on its store"
    local store=$WORK/kill/store urls=() f
    start_daemon kill "$store" || { note "kill skipped: the daemon did not start"; return; }
    for f in "$NGINX_DIR"/www/objects/*; do urls+=("$(url_of "cached/objects/${f##*/}")"); done
    # wrk runs on a little past the kill, so the kill lands mid-transfer.
    wrk -t"$THREADS" -c64 -d"$(( KILL_AFTER + 2 ))s" --timeout 5s -s "$HERE/proxy.lua" \
        "http://127.0.0.1:$PORT_kill/" -- "${urls[@]}" >"$WORK/kill/wrk.out" 2>&1 &
    local wrk_pid=$!
    sleep "$KILL_AFTER"
    kill -KILL "$PID_kill"
    wait "$PID_kill" 2>/dev/null || true
    wait "$wrk_pid" 2>/dev/null || true
    local line; line=$(grep '^RESULT' "$WORK/kill/wrk.out" || true)
    # Its failures are those after the kill, when nothing listens.
    [ -n "$line" ] && echo "  load across the kill: $(wrk_summary "$line")"
    echo "  store after the kill: $(find "$store" -type f | wc -l) files, $(du -sm "$store" | cut -f1) MiB"
    start_daemon kill_again "$store" || { echo "  FAULT: the daemon did not start again on its store"; return; }
    local pass
    for pass in first second; do
        echo "  $pass fetch of every object after the restart: $(python3 "$HERE/verify_objects.py" \
            --proxy "127.0.0.1:$PORT_kill_again" --base "$(url_of cached/objects)" --dir "$NGINX_DIR/www/objects" 2>"$WORK/kill/verify.err")"
        sed 's/^/    /' "$WORK/kill/verify.err" | head -n 10
    done
    grep -i 'journal' "$WORK/kill_again/activity.log" | head -n 3 | sed 's/^/  log: /' || true
    daemon_state kill_again "$PID_kill_again"
    stop_pid "$PID_kill_again"
}

# ---------------------------------------------------------------- run

start_nginx || exit 1
echo "quorvanel $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), $CORES cores, load average $(cut -d' ' -f1-3 /proc/loadavg), options: $QUORVANEL_ARGS"
for round in $ROUNDS; do
    case $round in
        soak) round_soak ;;
        slow) round_slow ;;
        fdlimit) round_fdlimit ;;
        kill) round_kill ;;
        *) note "unknown round $round" ;;
    esac
done
