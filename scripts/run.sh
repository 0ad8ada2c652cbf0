#!/bin/sh
# Builds and runs quorvanel in the foreground on the sample configuration
# (listening on 127.0.0.1:3128), installing packages only when one is missing.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --if-missing
# Compiles through the machine's shared compiler cache when ccache is there.
launcher=""
if command -v ccache >/dev/null 2>&1; then launcher=$PWD/scripts/ccache.sh; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >/dev/null
# Only what it runs: the daemon and the modules of build/modules, not the
# tests (scripts/test.sh builds those).
cmake --build build -j"$(nproc)" --target run_needs
# The sample configuration's cache store and the performance log's
# directory. The daemon runs as the invoking user, or as the one named with
# -u, who must be able to write them.
STORE=/var/cache/quorvanel
mkdir -p "$STORE"
PLOGDIR=build/logs
mkdir -p "$PLOGDIR"
# Socket buffers of 256 KiB, which large bodies need (the daemon's own
# default is 8 KiB), unless the arguments give -b themselves.
buffers="-b 262144:262144"
previous=""
for arg in "$@"; do
    if [ "$previous" = "-u" ]; then chown "$arg" "$STORE" "$PLOGDIR"; fi
    case "$arg" in -b*) buffers="" ;; esac
    previous="$arg"
done
exec ./build/quorvanel -f -s conf/section.xml -c conf/quorvanel.xml -m build/modules/ -r "$PLOGDIR/performance.log" \
    $buffers "$@"
