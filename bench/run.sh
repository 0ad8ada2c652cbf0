#!/bin/bash
# Throughput and latency of quorvanel next to squid (no caching), e2guardian
# (standalone filter), privoxy (no filters) and a direct connection, all
# fetching from a local nginx through wrk with 64 connections; then cache hits of quorvanel next to
# squid's memory cache; then quorvanel's resident memory with 1000 idle
# keep-alive clients. The proxies run pinned to one half of the cores, wrk
# and the origin to the other half. A benchmark, not a test: see
# bench/README.md.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
CORES=$(nproc)
DURATION=${BENCH_DURATION:-10s}
# Each row is the median of this many runs: single runs of the same target
# differ by up to a third on a busy or virtual machine.
ROUNDS=${BENCH_ROUNDS:-3}
CONNECTIONS=64
THREADS=${BENCH_THREADS:-$(( CORES / 4 > 2 ? CORES / 4 : 2 ))}
NGINX_WORKERS=${BENCH_NGINX_WORKERS:-2}
IDLE_CLIENTS=${BENCH_IDLE_CLIENTS:-1000}
TARGETS=${BENCH_TARGETS:-"direct squid e2guardian privoxy quorvanel e2g_blocklist qv_filters qv_urlbl"}
# Domains in the URL blacklist of the qv_urlbl target.
URLBL_DOMAINS=${BENCH_URLBL_DOMAINS:-1000000}
# Cache-hit round: which caches to measure ("" skips the round); "nginx" is
# the reference, nginx serving the files itself on the proxies' cores.
CACHE_TARGETS=${BENCH_CACHE_TARGETS-"nginx squid squid4 quorvanel"}
CACHE_OBJECTS="1k 100k"
QUORVANEL_BIN=${QUORVANEL_BIN:-$ROOT/build/quorvanel}
# Extra options for the daemon; larger socket buffers than the 8 KiB default.
QUORVANEL_ARGS=${QUORVANEL_ARGS:--b 131072:262144}
OBJECTS="1k:1024 100k:102400 10m:10485760"

# The cores are split so that a proxy's figure is not bounded by the load
# generator taking its cores: the proxies (and the reference nginx) on the
# first half, wrk on the next quarter, the origin on the last quarter. An
# empty list leaves that side unpinned; below four cores nothing is pinned.
cpu_range() { if [ "$1" -le "$2" ]; then echo "$1-$2"; fi; }
if [ "$CORES" -ge 4 ]; then
    PROXY_CPUS=${BENCH_PROXY_CPUS-$(cpu_range 0 $(( CORES / 2 - 1 )))}
    WRK_CPUS=${BENCH_WRK_CPUS-$(cpu_range $(( CORES / 2 )) $(( CORES * 3 / 4 - 1 )))}
    ORIGIN_CPUS=${BENCH_ORIGIN_CPUS-$(cpu_range $(( CORES * 3 / 4 )) $(( CORES - 1 )))}
else
    PROXY_CPUS=${BENCH_PROXY_CPUS-} WRK_CPUS=${BENCH_WRK_CPUS-} ORIGIN_CPUS=${BENCH_ORIGIN_CPUS-}
fi
# cpu_count LIST: how many cores a taskset list names (all of them when empty).
cpu_count() {
    [ -n "$1" ] || { echo "$CORES"; return; }
    echo "$1" | tr ',' '\n' | awk -F- '{ n += (NF == 2 ? $2 - $1 + 1 : 1) } END { print n }'
}
# Warmed cache hits never reach the origin: in the cache round wrk gets the
# origin's cores too, and a thread per core, so that the load generator
# bounds the hits as little as the split allows.
if [ "$CORES" -ge 4 ]; then
    HIT_WRK_CPUS=${BENCH_HIT_WRK_CPUS-$(cpu_range $(( CORES / 2 )) $(( CORES - 1 )))}
else
    HIT_WRK_CPUS=${BENCH_HIT_WRK_CPUS-}
fi
# The reference nginx serving the files itself gets a worker per proxy core.
REF_WORKERS=${BENCH_REF_WORKERS:-$(cpu_count "$PROXY_CPUS")}
HIT_THREADS=${BENCH_HIT_THREADS:-$(cpu_count "$HIT_WRK_CPUS")}
# pin LIST: the words that put a command on the cores of LIST (none when
# empty), used unquoted in front of it; taskset execs the command, so its pid
# stays the one the script keeps.
pin() { if [ -n "$1" ]; then echo "taskset -c $1"; fi; }

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

# ---------------------------------------------------------------- packages

install_packages nginx wrk python3 procps || { note "nginx and wrk are needed"; exit 1; }
HAVE_SQUID=1; install_packages squid || HAVE_SQUID=""
HAVE_E2G=1; install_packages e2guardian || HAVE_E2G=""
HAVE_PRIVOXY=1; install_packages privoxy || HAVE_PRIVOXY=""

build_if_missing

# ---------------------------------------------------------------- processes

open_files_raised

# ---------------------------------------------------------------- origin

# start_nginx [NAME WORKERS CPUS]: the origin (name nginx) with its objects,
# or with NAME another nginx serving the origin's files itself, the same way.
# Sets NGINX_PORT or PORT_<NAME>.
start_nginx() {
    local name=${1:-nginx} workers=${2:-$NGINX_WORKERS} cpus=${3-$ORIGIN_CPUS}
    local d=$WORK/$name www=$WORK/nginx/www
    mkdir -p "$d/tmp"
    if [ "$name" = nginx ]; then
        mkdir -p "$www"
        local obj
        for obj in $OBJECTS; do
            head -c "${obj#*:}" /dev/urandom >"$www/${obj%%:*}"
        done
    fi
    chmod -R a+rX "$d" "$WORK/nginx"
    local port; port=$(free_port)
    cat >"$d/nginx.conf" <<EOF
worker_processes $workers;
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
        listen 127.0.0.1:$port;
        root $www;
        # The same objects, cacheable for an hour, for the cache-hit round.
        location /cached/ {
            alias $www/;
            add_header Cache-Control "max-age=3600";
        }
    }
}
EOF
    # shellcheck disable=SC2046
    start "$name" "$port" "$d/error.log" $(pin "$cpus") nginx -p "$d" -c "$d/nginx.conf" -g "daemon off;" || return 1
    if [ "$name" = nginx ]; then NGINX_PORT=$port; else eval "PORT_$name=$port"; fi
}

# ---------------------------------------------------------------- proxies

# start_squid NAME [CACHE [WORKERS]]: one process (-N) with caching disabled;
# with CACHE 1 a memory cache and no disk cache, with WORKERS that many
# workers sharing it. Sets PORT_<NAME>.
start_squid() {
    local name=$1 cache=${2:-0} workers=${3:-1}
    local d=$WORK/$name
    mkdir -p "$d"
    local port; port=$(free_port)
    cat >"$d/squid.conf" <<EOF
http_port 127.0.0.1:$port
pid_filename $d/squid.pid
cache_log $d/cache.log
access_log stdio:$d/access.log squid
cache_store_log none
netdb_filename none
coredump_dir $d
pinger_enable off
shutdown_lifetime 0 seconds
max_filedescriptors 65536
http_access allow localhost
http_access deny all
EOF
    if [ "$cache" = 1 ]; then
        printf 'cache_mem 256 MB\nmaximum_object_size_in_memory 1 MB\n' >>"$d/squid.conf"
    else
        printf 'cache deny all\ncache_mem 0 MB\n' >>"$d/squid.conf"
    fi
    [ "$(id -u)" -eq 0 ] && { echo "cache_effective_user proxy" >>"$d/squid.conf"; chown -R proxy: "$d"; }
    if [ "$workers" -le 1 ]; then
        # shellcheck disable=SC2046
        start "$name" "$port" "$d/cache.log" $(pin "$PROXY_CPUS") squid -N -f "$d/squid.conf" || return 1
    else
        # Workers share the memory cache through segments named after the
        # service name, unique per run; --foreground keeps the master ours.
        echo "workers $workers" >>"$d/squid.conf"
        # shellcheck disable=SC2046
        start "$name" "$port" "$d/cache.log" $(pin "$PROXY_CPUS") squid --foreground -n "qvbench$$${name//_/}" -f "$d/squid.conf" || return 1
    fi
    eval "PORT_$name=$port"
}

# start_e2guardian [BLOCKLIST]: with a file of banned sites in place of the
# packaged banned-site list when one is given.
start_e2guardian() {
    local blocklist=${1:-}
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
    if [ -n "$blocklist" ]; then
        sed -e "s|^sitelist = 'name=banned,\(.*\)path=[^']*'|sitelist = 'name=banned,\1path=$blocklist'|" \
            /etc/e2guardian/e2guardianf1.conf >"$d/e2guardianf1.conf"
    else
        cp /etc/e2guardian/e2guardianf1.conf "$d/"
    fi
    [ "$(id -u)" -eq 0 ] && chown -R e2guardian: "$d" 2>/dev/null || true
    # shellcheck disable=SC2046
    start e2guardian "$E2G_PORT" "$d/access.log" $(pin "$PROXY_CPUS") e2guardian -N -c "$d/e2guardian.conf"
}

# start_privoxy: Debian privoxy in the foreground with the packaged settings
# but no actions or filter files, so it relays without filtering; every
# request logged (debug 512, common log format) into its own directory. In
# the foreground it logs to standard error, hence the redirection.
start_privoxy() {
    local d=$WORK/privoxy
    mkdir -p "$d"
    PRIVOXY_PORT=$(free_port)
    sed -e '/^actionsfile/d' -e '/^filterfile/d' -e '/^listen-address/d' \
        -e "s|^logdir .*|logdir $d|" -e "s|^logfile .*|logfile access.log|" \
        /etc/privoxy/config >"$d/config"
    printf 'listen-address 127.0.0.1:%s\ndebug 512\n' "$PRIVOXY_PORT" >>"$d/config"
    local user=()
    [ "$(id -u)" -eq 0 ] && { chown -R privoxy: "$d"; user=(--user privoxy); }
    # shellcheck disable=SC2046
    start privoxy "$PRIVOXY_PORT" "$d/access.log" $(pin "$PROXY_CPUS") \
        sh -c 'log=$1; shift; exec "$@" 2>>"$log"' sh "$d/access.log" \
        privoxy --no-daemon "${user[@]}" "$d/config"
}

# start_quorvanel NAME CACHE [SECTIONS]: the built binary with only its cache
# section configured: the memory cache on (CACHE 1, no disk store, the
# sample configuration's freshness rule) or off (0); plus the sections in
# the file SECTIONS when given. Sets PORT_<NAME>. Without a freshness rule
# an object's maximum age is 0: every cached object would be revalidated
# with the origin once a second, which squid, serving by max-age, never does.
start_quorvanel() {
    local name=$1 cache=$2 sections=${3:-/dev/null}
    local d=$WORK/$name
    mkdir -p "$d/modules"
    local port; port=$(free_port)
    cat >"$d/quorvanel.xml" <<EOF
<?xml version="1.0" ?>
<quorvanel>
  <access><policy>1</policy><ntlm>false</ntlm><allow><enabled>true</enabled><comment>loopback</comment><log>false</log><ldap_profiles/><interfaces/><client_ranges>127.0.0.1</client_ranges><auth_mode>0</auth_mode><user/><password/><permissions>127</permissions><bypass>0</bypass><interface_user/><interface_password/><add_profiles/></allow></access>
  <cache>
    <enabled>$cache</enabled>
    <violations>0</violations>
    <memorysize>256M</memorysize>
    <memoryextra>8M</memoryextra>
    <minsize>0</minsize>
    <maxsize>16M</maxsize>
    <prefetchwindow>60</prefetchwindow>
    <icpport>0</icpport>
    <icptimeout>2</icptimeout>
    <storeselection>0</storeselection>
    <journallimit>0</journallimit>
    <cleaninterval>0</cleaninterval>
    <refresh><enabled>1</enabled><comment>everyone</comment><profiles/><cache>1</cache><minmod>0</minmod><maxage>86400</maxage><defaultage>3600</defaultage><lmfactor>10</lmfactor></refresh>
  </cache>
$(cat "$sections")
</quorvanel>
EOF
    # shellcheck disable=SC2086,SC2046
    # Foreground, as the script must keep its pid, but with the activity log
    # written once (to its file), and one access log, as the peers keep.
    START_STDOUT=/dev/null start "$name" "$port" "$d/activity.log" $(pin "$PROXY_CPUS") "$QUORVANEL_BIN" \
        -s "$ROOT/conf/section.xml" -c "$d/quorvanel.xml" -l "$d/activity.log" \
        -a "$d/access.log" -m "$d/modules" -r "$d/performance.log" \
        -L "127.0.0.1:$port" $QUORVANEL_ARGS -f || return 1
    eval "PORT_$name=$port"
}

# ---------------------------------------------------------------- measuring

# ratios FILE NOTECOL: quorvanel's requests/s, p99 and CPU time per request
# against every other row of FILE for the same object; NOTECOL is the column
# that says "ok".
ratios() {
    awk -F'\t' -v nc="$2" '$1 == "quorvanel" { qr[$2] = $3; qp[$2] = $5; qc[$2] = $7; qf[$2] = $nc }
                { rows[NR] = $0 }
                END {
                    for (i = 1; i <= NR; i++) {
                        split(rows[i], f, "\t")
                        if (f[1] == "quorvanel" || !(f[2] in qr)) continue
                        r = (f[3] > 0) ? sprintf("%.2f", qr[f[2]] / f[3]) : "-"
                        p = (f[5] > 0) ? sprintf("%.2f", qp[f[2]] / f[5]) : "-"
                        c = (f[7] > 0 && qc[f[2]] != "-") ? sprintf("%.2f", qc[f[2]] / f[7]) : "-"
                        note = (qf[f[2]] != "ok" || f[nc] != "ok") ? "  (not comparable: a run had errors)" : ""
                        printf "  vs %-13s %-6s %8s x req/s %8s x p99 %8s x CPU/req%s\n", f[1], f[2], r, p, c, note
                    }
                }' "$1"
}

RESULTS=$WORK/results.tsv
RAW=$WORK/runs.tsv
: >"$RAW"

# medians RUNS: one row per target and object from the rows of every
# round: the median of each number (a share like "95.2%" counts as one),
# the first note that is not "ok" with the round it came from, and last
# the lowest and highest requests/s.
medians() {
    awk -F'\t' -v OFS='\t' '
        function median(key, c, count,   i, j, x, a) {
            for (i = 1; i <= count; i++) {
                x = vals[key, c, i] + 0
                for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
                a[j + 1] = x
            }
            return count % 2 ? a[(count + 1) / 2] : (a[count / 2] + a[count / 2 + 1]) / 2
        }
        {
            key = $1 OFS $2
            if (!(key in count)) order[++keys] = key
            n = ++count[key]
            width[key] = NF
            for (c = 3; c <= NF; c++) vals[key, c, n] = $c
            if ($NF != "ok" && !(key in bad)) bad[key] = $NF " (round " n ")"
        }
        END {
            for (k = 1; k <= keys; k++) {
                key = order[k]; n = count[key]; line = key
                for (c = 3; c < width[key]; c++) {
                    m = median(key, c, n)
                    if (c == 3) line = line OFS sprintf("%.0f", m)
                    else if (vals[key, c, 1] ~ /%$/) line = line OFS sprintf("%.1f%%", m)
                    else if (vals[key, c, 1] == "-") line = line OFS "-"
                    else line = line OFS (c == 4 ? sprintf("%.1f", m) : sprintf("%.2f", m))
                }
                low = high = vals[key, 3, 1] + 0
                for (i = 2; i <= n; i++) {
                    x = vals[key, 3, i] + 0
                    if (x < low) low = x
                    if (x > high) high = x
                }
                print line, (key in bad ? bad[key] : "ok"), low "-" high
            }
        }' "$1"
}

CLOCK_TICKS=$(getconf CLK_TCK)

# tree_ticks PID: CPU time (user + system, in clock ticks) of PID and every
# process below it, with the children that ended and were waited for; a
# process's figures cover all of its threads.
tree_ticks() {
    # A process may end between the listing and the read: what is left counts.
    { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
        {
            pid = $1
            line = $0
            sub(/^[^(]*\(.*\) /, "", line)  # "pid (name) " off: the name may hold spaces
            split(line, f, " ")
            parent[pid] = f[2]
            ticks[pid] = f[12] + f[13] + f[14] + f[15]
        }
        END {
            for (pid in ticks) {
                for (p = pid; p != "" && p != 0 && p != root; p = parent[p]) continue
                if (p == root) sum += ticks[pid]
            }
            print sum + 0
        }'
}

# wrk_run PORT URL PID: one wrk run against PORT for URL (absolute form),
# pinned to wrk's cores; prints its RESULT fields and the CPU ticks PID's
# process tree used meanwhile ("-" without a PID).
wrk_run() {
    local port=$1 url=$2 pid=${3:-} before="" after line
    [ -n "$pid" ] && before=$(tree_ticks "$pid")
    # shellcheck disable=SC2046
    line=$($(pin "$WRK_CPUS") wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 10s \
               -s "$HERE/proxy.lua" "http://127.0.0.1:$port/" -- "$url" | grep '^RESULT' || true)
    [ -n "$line" ] || return 0
    if [ -n "$pid" ] && after=$(tree_ticks "$pid") && kill -0 "$pid" 2>/dev/null; then
        echo "$line $(( after - before ))"
    else
        echo "$line -"
    fi
}

# result_row TARGET OBJECT RESULT... [SHARE]: a raw row from wrk_run's fields:
# requests/s, MB/s, p99 and p50 in ms, CPU microseconds per request, the
# share of hits when given, and the note.
result_row() {
    local target=$1 object=$2
    shift 2
    local share=${13-}
    awk -v t="$target" -v o="$object" -v n="$2" -v b="$3" -v us="$4" -v p99="$5" \
        -v errs="$(( $6 + $7 + $8 + ${10} ))" -v bad="$9" -v p50="${11}" -v ticks="${12}" \
        -v hz="$CLOCK_TICKS" -v share="$share" 'BEGIN {
            s = us / 1e6
            flag = "ok"
            if (n == 0) flag = "no answers"
            else if (bad > n / 200) flag = sprintf("%d non-2xx/3xx", bad)
            else if (errs > 0) flag = sprintf("%d socket errors", errs)
            cpu = (ticks == "-" || n == 0) ? "-" : sprintf("%.1f", ticks / hz * 1e6 / n)
            printf "%s\t%s\t%.0f\t%.1f\t%.2f\t%.2f\t%s\t", t, o, n / s, b / s / 1e6, p99 / 1000, p50 / 1000, cpu
            if (share != "") printf "%s\t", share
            print flag
        }'
}

# measure TARGET PORT PID: one wrk run per object; appends to $RAW.
measure() {
    local target=$1 port=$2 pid=$3 obj name line
    for obj in $OBJECTS; do
        name=${obj%%:*}
        line=$(wrk_run "$port" "http://127.0.0.1:$NGINX_PORT/$name" "$pid")
        if [ -z "$line" ]; then
            note "$target $name: wrk gave no result"
            continue
        fi
        # shellcheck disable=SC2086
        result_row "$target" "$name" $line >>"$RAW"
        note "done: $target $name"
    done
}

cores_line() {
    echo "machine: $CORES cores; proxies on cores ${PROXY_CPUS:-all}, wrk on ${WRK_CPUS:-all}," \
        "the origin on ${ORIGIN_CPUS:-all} ($NGINX_WORKERS workers)"
}

report() {
    echo
    cores_line
    echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION per run;"
    echo "medians of $ROUNDS rounds, with the lowest and highest requests/s;"
    echo "CPU us/req: user + system time of the target's processes over the run, per request"
    echo
    awk -F'\t' 'BEGIN { printf "%-13s %-6s %12s %10s %9s %9s %10s %15s  %s\n", "target", "object", "requests/s", "MB/s", "p99 ms", "p50 ms", "CPU us/req", "req/s range", "note" }
                { printf "%-13s %-6s %12s %10s %9s %9s %10s %15s  %s\n", $1, $2, $3, $4, $5, $6, $7, $9, $8 }' "$RESULTS"
    echo
    if ! grep -q '^quorvanel' "$RESULTS"; then
        echo "no quorvanel results to compare"
        return
    fi
    echo "quorvanel relative to each peer (ratios; for p99 and CPU lower is better):"
    ratios "$RESULTS" 8
}

# ---------------------------------------------------------------- run

start_nginx || exit 1
# The filtering round's rules, for quorvanel and for e2guardian.
python3 "$HERE/filter_config.py" "$WORK/filter_sections.xml" "$WORK/blocked_hosts"
chmod a+r "$WORK/blocked_hosts"
# The same rules and a URL blacklist of URLBL_DOMAINS domains, when measured.
case " $TARGETS " in *" qv_urlbl "*)
    python3 "$HERE/urlbl_database.py" "$WORK/urlbl" "$WORK/urlbl_section.xml" "$URLBL_DOMAINS"
    cat "$WORK/filter_sections.xml" "$WORK/urlbl_section.xml" >"$WORK/urlbl_sections.xml" ;;
esac

# rss_mib PID: the process's resident size in MiB.
rss_mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null; }

# start_qv_urlbl: qv_filters' rules with the URL blacklist. The listeners
# open before the database is read, and the daemon accepts its first client
# once it is in: the load takes the time from the port's opening (polled
# every 100 ms) to the log line that ends the load (every 10 ms).
start_qv_urlbl() {
    local began log=$WORK/qv_urlbl/activity.log _
    began=$(date +%s%N)
    start_quorvanel qv_urlbl 0 "$WORK/urlbl_sections.xml" || return 1
    URLBL_LISTENING=$(awk -v a="$began" -v b="$(date +%s%N)" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
    for _ in $(seq 12000); do
        grep -q "URL blacklist: loaded" "$log" 2>/dev/null && break
        sleep 0.01
    done
    grep -q "URL blacklist: loaded" "$log" || { note "qv_urlbl: the blacklist did not load"; return 1; }
    URLBL_LOAD=$(awk -v a="$began" -v b="$(date +%s%N)" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
    URLBL_RSS=$(rss_mib "$PID_qv_urlbl")
}
# target_up TARGET: starts TARGET unless it is running and sets TARGET_PORT;
# a target that cannot start is left out of the later rounds too.
SKIPPED=" "
target_up() {
    local target=$1
    case $SKIPPED in *" $target "*) return 1 ;; esac
    target_start "$target" && return 0
    SKIPPED="$SKIPPED$target "
    return 1
}

target_start() {
    local target=$1
    case $target in
        direct) TARGET_PORT=$NGINX_PORT TARGET_PID=$PID_nginx ;;
        squid)
            [ -n "$HAVE_SQUID" ] || { note "squid skipped: package not available"; return 1; }
            [ -n "${PID_squid:-}" ] || start_squid squid || { note "squid skipped: it did not start"; return 1; }
            TARGET_PORT=$PORT_squid TARGET_PID=$PID_squid ;;
        e2guardian|e2g_blocklist)
            [ -n "$HAVE_E2G" ] || { note "$target skipped: package not available"; return 1; }
            # One e2guardian at a time: both would share the pid file.
            if [ "${E2G_RUNNING:-}" != "$target" ]; then
                [ -n "${PID_e2guardian:-}" ] && stop_pid "$PID_e2guardian"
                PID_e2guardian="" E2G_RUNNING=""
                local list=""
                [ "$target" = e2g_blocklist ] && list=$WORK/blocked_hosts
                start_e2guardian $list || { note "$target skipped: it did not start"; return 1; }
                E2G_RUNNING=$target
            fi
            TARGET_PORT=$E2G_PORT TARGET_PID=$PID_e2guardian ;;
        privoxy)
            [ -n "$HAVE_PRIVOXY" ] || { note "privoxy skipped: package not available"; return 1; }
            [ -n "${PID_privoxy:-}" ] || start_privoxy || { note "privoxy skipped: it did not start"; return 1; }
            TARGET_PORT=$PRIVOXY_PORT TARGET_PID=$PID_privoxy ;;
        quorvanel)
            [ -n "${PID_quorvanel:-}" ] || start_quorvanel quorvanel 0 ||
                { note "quorvanel skipped: it did not start"; return 1; }
            TARGET_PORT=$PORT_quorvanel TARGET_PID=$PID_quorvanel ;;
        qv_filters)
            [ -n "${PID_qv_filters:-}" ] || start_quorvanel qv_filters 0 "$WORK/filter_sections.xml" ||
                { note "qv_filters skipped: it did not start"; return 1; }
            TARGET_PORT=$PORT_qv_filters TARGET_PID=$PID_qv_filters ;;
        qv_urlbl)
            [ -n "${PID_qv_urlbl:-}" ] || start_qv_urlbl ||
                { note "qv_urlbl skipped: it did not start"; return 1; }
            TARGET_PORT=$PORT_qv_urlbl TARGET_PID=$PID_qv_urlbl ;;
        *) note "unknown target $target"; return 1 ;;
    esac
}

# Every target once per round, the rounds one after another, so that a
# passing disturbance of the machine touches one sample of every target
# rather than every sample of one.
for round in $(seq "$ROUNDS"); do
    for target in $TARGETS; do
        target_up "$target" && measure "$target" "$TARGET_PORT" "$TARGET_PID"
    done
    note "round $round of $ROUNDS done"
done
medians "$RAW" >"$RESULTS"

report

if [ -n "${PID_qv_urlbl:-}" ]; then
    echo
    echo "URL blacklist of $URLBL_DOMAINS domains (qv_urlbl): loaded ${URLBL_LOAD} s after the start" \
         "(listening after ${URLBL_LISTENING} s, the rules read);" \
         "resident memory ${URLBL_RSS} MiB once loaded, $(rss_mib "$PID_qv_urlbl") MiB after the rounds" \
         "(qv_filters, the same rules without it: $(rss_mib "${PID_qv_filters:-0}") MiB after the rounds)"
fi

# ---------------------------------------------------------------- cache hits

HITS=$WORK/hits.tsv
RAW_HITS=$WORK/hit_runs.tsv
: >"$RAW_HITS"

# warm TARGET PORT: fetches every cacheable object twice through the cache,
# so that the timed run sees hits only.
warm() {
    local port=$2 name i
    for name in $CACHE_OBJECTS; do
        for i in 1 2; do
            python3 - "$port" "http://127.0.0.1:$NGINX_PORT/cached/$name" <<'EOF' || true
import socket, sys
port, url = int(sys.argv[1]), sys.argv[2]
host = url.split("/")[2]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, host)).encode())
while s.recv(65536):
    pass
EOF
        done
    done
}

# access_lines LOG NAME [WORD]: lines for the cached object NAME (holding
# WORD) in the access log LOG and in its rotated copies beside it.
access_lines() {
    local log=$1 name=$2 word=${3:-}
    cat "$(dirname "$log")"/*"$(basename "$log")"* 2>/dev/null | grep "/cached/$name " | grep -c "$word" || true
}

# measure_hits TARGET PORT PID [ACCESS_LOG]: one wrk run per cacheable
# object; appends requests/s, p99, p50, CPU per request and the share of hits
# in the access log ("-" without one).
measure_hits() {
    local target=$1 port=$2 pid=$3 log=${4:-/dev/null} name line hits total
    warm "$target" "$port"
    for name in $CACHE_OBJECTS; do
        local lines_before hits_before
        lines_before=$(access_lines "$log" "$name")
        hits_before=$(access_lines "$log" "$name" HIT)
        # The reference nginx takes the same absolute-form requests and
        # serves them from its own files.
        line=$(WRK_CPUS=$HIT_WRK_CPUS THREADS=$HIT_THREADS wrk_run "$port" \
            "http://127.0.0.1:$NGINX_PORT/cached/$name" "$pid")
        if [ -z "$line" ]; then
            note "$target cached $name: wrk gave no result"
            continue
        fi
        # The access log may lag behind the last answers, and a log that
        # reached its size limit is gone (the default rotation deletes it):
        # the share is of the lines still there.
        total=$(( $(access_lines "$log" "$name") - lines_before ))
        hits=$(( $(access_lines "$log" "$name" HIT) - hits_before ))
        local share="-"
        [ "$total" -gt 0 ] && share=$(awk -v h="$hits" -v t="$total" 'BEGIN { printf "%.1f%%", 100 * h / t }')
        # shellcheck disable=SC2086
        result_row "$target" "$name" $line "$share" >>"$RAW_HITS"
        note "done: $target cached $name"
    done
}

report_hits() {
    [ -s "$HITS" ] || return 0
    echo
    echo "cache hits (objects served with Cache-Control: max-age=3600, warmed first;"
    echo "nginx: the files served by nginx itself, $REF_WORKERS workers on the proxies' cores):"
    cores_line
    echo "in this round wrk runs on ${HIT_WRK_CPUS:-all} with $HIT_THREADS threads and $CONNECTIONS connections" \
        "(the origin, idle once the objects are warm, shares those cores)"
    echo
    awk -F'\t' 'BEGIN { printf "%-13s %-6s %12s %10s %9s %9s %10s %7s %15s  %s\n", "cache", "object", "requests/s", "MB/s", "p99 ms", "p50 ms", "CPU us/req", "hits", "req/s range", "note" }
                { printf "%-13s %-6s %12s %10s %9s %9s %10s %7s %15s  %s\n", $1, $2, $3, $4, $5, $6, $7, $8, $10, $9 }' "$HITS"
    grep -q '^quorvanel' "$HITS" || return 0
    echo
    echo "quorvanel's cache hits relative to each cache (ratios; for p99 and CPU lower is better):"
    ratios "$HITS" 9
}

# A cache runs alone, started and warmed anew in each round.
for round in $(seq "$ROUNDS"); do
    for target in $CACHE_TARGETS; do
        case $SKIPPED in *" cache:$target "*) continue ;; esac
        case $target in
            squid|squid4)
                workers=1; [ "$target" = squid4 ] && workers=4
                if [ -z "$HAVE_SQUID" ]; then note "$target (cache) skipped: package not available"
                elif start_squid "${target}_cache" 1 "$workers"; then
                    eval "port=\$PORT_${target}_cache pid=\$PID_${target}_cache"
                    measure_hits "$target" "$port" "$pid" "$WORK/${target}_cache/access.log"
                    eval "stop_pid \$PID_${target}_cache"
                    continue
                else note "$target (cache) skipped: it did not start"; fi ;;
            quorvanel)
                if start_quorvanel quorvanel_cache 1; then
                    measure_hits quorvanel "$PORT_quorvanel_cache" "$PID_quorvanel_cache" \
                        "$WORK/quorvanel_cache/access.log"
                    stop_pid "$PID_quorvanel_cache"
                    continue
                else note "quorvanel (cache) skipped: it did not start"; fi ;;
            nginx)
                if start_nginx nginx_ref "$REF_WORKERS" "$PROXY_CPUS"; then
                    measure_hits nginx "$PORT_nginx_ref" "$PID_nginx_ref"
                    stop_pid "$PID_nginx_ref"
                    continue
                else note "nginx (reference) skipped: it did not start"; fi ;;
            *) note "unknown cache target $target" ;;
        esac
        SKIPPED="${SKIPPED}cache:$target "
    done
    if [ -n "$CACHE_TARGETS" ]; then note "cache round $round of $ROUNDS done"; fi
done
medians "$RAW_HITS" >"$HITS"

report_hits

if [ -n "${PID_quorvanel:-}" ] && [ "$IDLE_CLIENTS" -gt 0 ]; then
    echo
    echo "quorvanel with $IDLE_CLIENTS idle keep-alive clients:"
    python3 "$HERE/idle_clients.py" --proxy "127.0.0.1:$PORT_quorvanel" --pid "$PID_quorvanel" \
        --count "$IDLE_CLIENTS" --url "http://127.0.0.1:$NGINX_PORT/1k" |
        awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
               sub(/.*answers=/, "", $0)
               printf "  resident memory %.1f MiB before, %.1f MiB with %d clients open (%d kept open, %.1f KiB each), %d threads; answers: %s\n",
                      v["rss_before_kib"] / 1024, v["rss_after_kib"] / 1024, v["clients"], v["kept_open"],
                      (v["rss_after_kib"] - v["rss_before_kib"]) / v["clients"], v["threads"], $0 }'
fi
