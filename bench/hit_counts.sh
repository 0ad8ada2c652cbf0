#!/bin/bash
# Counts that do not depend on how busy the machine is: instructions and lock
# calls per request (callgrind over a fixed number of requests) and futex
# system calls and thread switches per request (perf under wrk), for 1 KiB
# cache hits and 1 KiB relays. A benchmark, not a test: see bench/README.md.
#
#   bench/hit_counts.sh              # as root, from any directory
#   COUNT_MODES=hit COUNT_REQUESTS=4000 bench/hit_counts.sh
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
QUORVANEL_BIN=${QUORVANEL_BIN:-$ROOT/build/quorvanel}
QUORVANEL_ARGS=${QUORVANEL_ARGS:--b 131072:262144}
MODES=${COUNT_MODES:-"hit relay"}
OBJECT=${COUNT_OBJECT:-1k}
REQUESTS=${COUNT_REQUESTS:-2000}
DURATION=${COUNT_DURATION:-5s}

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

install_packages nginx wrk valgrind linux-perf python3 || { note "nginx, wrk, valgrind and perf are needed"; exit 1; }

d=$WORK/nginx
mkdir -p "$d/www" "$d/tmp"
head -c 1024 /dev/urandom >"$d/www/1k"
head -c 102400 /dev/urandom >"$d/www/100k"
chmod -R a+rX "$d"
ORIGIN=$(free_port)
cat >"$d/nginx.conf" <<EOF
worker_processes 2;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    default_type application/octet-stream;
    keepalive_requests 1000000;
    client_body_temp_path $d/tmp/body;
    proxy_temp_path $d/tmp/proxy;
    fastcgi_temp_path $d/tmp/fastcgi;
    uwsgi_temp_path $d/tmp/uwsgi;
    scgi_temp_path $d/tmp/scgi;
    server {
        listen 127.0.0.1:$ORIGIN;
        root $d/www;
        location /cached/ { alias $d/www/; add_header Cache-Control "max-age=3600"; }
    }
}
EOF
start nginx "$ORIGIN" "$d/error.log" nginx -p "$d" -c "$d/nginx.conf" -g "daemon off;"

# daemon NAME CACHE [LAUNCHER...]: the built binary with its memory cache on
# (1) or off (0), started through LAUNCHER when given; sets PORT and PID.
daemon() {
    local name=$1 cache=$2; shift 2
    local q=$WORK/$name
    mkdir -p "$q/modules"
    PORT=$(free_port)
    cat >"$q/quorvanel.xml" <<EOF
<?xml version="1.0" ?>
<quorvanel>
  <access><policy>1</policy><ntlm>false</ntlm><allow><enabled>true</enabled><comment>loopback</comment><log>false</log><ldap_profiles/><interfaces/><client_ranges>127.0.0.1</client_ranges><auth_mode>0</auth_mode><user/><password/><permissions>127</permissions><bypass>0</bypass><interface_user/><interface_password/><add_profiles/></allow></access>
  <cache><enabled>$cache</enabled><violations>0</violations><memorysize>256M</memorysize><memoryextra>8M</memoryextra><minsize>0</minsize><maxsize>16M</maxsize><prefetchwindow>60</prefetchwindow><icpport>0</icpport><icptimeout>2</icptimeout><storeselection>0</storeselection><journallimit>0</journallimit><cleaninterval>0</cleaninterval></cache>
</quorvanel>
EOF
    # shellcheck disable=SC2086
    START_STDOUT=/dev/null start "$name" "$PORT" "$q/activity.log" "$@" "$QUORVANEL_BIN" \
        -s "$ROOT/conf/section.xml" -c "$q/quorvanel.xml" -l "$q/activity.log" -a "$q/access.log" \
        -m "$q/modules" -r "$q/performance.log" -L "127.0.0.1:$PORT" $QUORVANEL_ARGS -f
    eval "PID=\$PID_$name"
}

# fetch PORT URL COUNT CONNECTIONS: COUNT requests for URL, spread over
# CONNECTIONS keep-alive connections; fails unless every answer is a 200.
fetch() {
    python3 - "$@" <<'EOF'
import socket, sys, threading
port, url, count, conns = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
host = url.split("/")[2]
request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url, host)).encode()
failures = []

def answer(s, buffer):
    while b"\r\n\r\n" not in buffer:
        buffer += s.recv(65536)
    head, _, rest = buffer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = next(int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:"))
    while len(rest) < length:
        rest += s.recv(65536)
    return lines[0], rest[length:]

def client(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    buffer = b""
    for _ in range(n):
        s.sendall(request)
        status, buffer = answer(s, buffer)
        if " 200 " not in status:
            failures.append(status)
    s.close()

threads = [threading.Thread(target=client, args=(count // conns + (i < count % conns),)) for i in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
if failures:
    sys.exit("%d answers were not 200, first: %s" % (len(failures), failures[0]))
EOF
}

# calls FILE: "callee<TAB>caller<TAB>calls" summed over the callgrind output
# FILE (names compressed as "(id) name" on first use).
calls() {
    python3 - "$1" <<'EOF'
import collections, re, sys
names, totals, caller, callee = {}, collections.Counter(), None, None
def name(text):
    m = re.match(r"\((\d+)\)(?: (.*))?", text)
    if not m: return text
    if m.group(2): names[m.group(1)] = m.group(2)
    return names.get(m.group(1), m.group(1))
for line in open(sys.argv[1], errors="replace"):
    line = line.rstrip("\n")
    if line.startswith("fn="): caller = name(line[3:])
    elif line.startswith("cfn="): callee = name(line[4:])
    elif line.startswith("calls=") and callee:
        totals[callee, caller] += int(line[6:].split()[0])
        callee = None
for (callee, caller), n in totals.items():
    print("%s\t%s\t%d" % (callee, caller, n))
EOF
}

url_of() { [ "$1" = hit ] && echo "http://127.0.0.1:$ORIGIN/cached/$OBJECT" || echo "http://127.0.0.1:$ORIGIN/$OBJECT"; }

for mode in $MODES; do
    cache=0; [ "$mode" = hit ] && cache=1
    url=$(url_of "$mode")

    # Instructions and lock calls: a dump after the warm-up zeroes the counts,
    # so the next dump holds the fixed run alone (with a few timer ticks).
    # Callgrind takes a command when the process next runs, so each dump is
    # awaited.
    daemon "cg_$mode" "$cache" valgrind --tool=callgrind --callgrind-out-file="$WORK/cg_$mode.out"
    fetch "$PORT" "$url" 20 2
    dump() {
        callgrind_control -d "$PID" >/dev/null
        local _
        for _ in $(seq 300); do [ -s "$WORK/cg_$mode.out.$1" ] && sleep 0.5 && return 0; sleep 0.1; done
        note "callgrind dump $1 did not come"; return 1
    }
    dump 1
    fetch "$PORT" "$url" "$REQUESTS" 4
    dump 2
    stop_pid "$PID"
    out=$WORK/cg_$mode.out.2
    ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$out")
    calls "$out" >"$WORK/calls_$mode.tsv"
    per() { awk -F'\t' -v n="$REQUESTS" -v re="$1" '$1 ~ re { s += $3 } END { printf "%.2f", s / n }' "$WORK/calls_$mode.tsv"; }
    echo "$mode $OBJECT: $(awk -v ir="$ir" -v n="$REQUESTS" 'BEGIN { printf "%.0f", ir / n }') instructions per request;" \
        "per request: pthread_mutex_lock $(per '^pthread_mutex_lock'), section write locks" \
        "$(per '^Section::write_lock'), thread-table lookups under its lock $(per '^thread_find_locked')," \
        "malloc $(per '^malloc') (callgrind, $REQUESTS requests on 4 connections)"
    echo "  callers of pthread_mutex_lock and Section::write_lock, calls per request:"
    awk -F'\t' -v n="$REQUESTS" '$1 ~ /^pthread_mutex_lock/ || $1 ~ /^Section::write_lock/ {
            if ($3 / n >= 0.01) printf "    %6.2f  %s <- %s\n", $3 / n, $1, $2 }' "$WORK/calls_$mode.tsv" | sort -rn

    # Futex calls and switches per request under wrk's 64 connections.
    daemon "perf_$mode" "$cache"
    fetch "$PORT" "$url" 20 2
    perf stat -x, -e 'syscalls:sys_enter_futex,context-switches' -p "$PID" -o "$WORK/perf_$mode.txt" -- \
        wrk -t2 -c64 -d"$DURATION" -s "$HERE/proxy.lua" "http://127.0.0.1:$PORT/" -- "$url" >"$WORK/wrk_$mode.txt"
    n=$(awk '/^RESULT/ { print $2 }' "$WORK/wrk_$mode.txt")
    futex=$(awk -F, '/sys_enter_futex/ { print $1 }' "$WORK/perf_$mode.txt")
    switches=$(awk -F, '/context-switches/ { print $1 }' "$WORK/perf_$mode.txt")
    echo "$mode $OBJECT: $(awk -v f="$futex" -v s="$switches" -v n="$n" 'BEGIN { printf "%.3f futex calls, %.3f thread switches", f / n, s / n }')" \
        "per request ($n requests, wrk 64 connections, $DURATION)"
    stop_pid "$PID"
done
