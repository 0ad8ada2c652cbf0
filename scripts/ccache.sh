#!/bin/sh
# Compiler launcher of the builds (CMAKE_<LANG>_COMPILER_LAUNCHER): compiles
# through ccache with one cache for every checkout on this machine, so that a
# fresh clone in another folder reuses the objects an earlier one built.
# Paths inside this checkout are hashed relative to it and the build
# directory is left out of the hash; that is what lets two folders share.
root=$(cd "$(dirname "$0")/.." && pwd -P)
if [ -z "${CCACHE_DIR:-}" ]; then
    if [ -w /var/cache ] || [ -w /var/cache/quorvanel-ccache ]; then
        CCACHE_DIR=/var/cache/quorvanel-ccache
    else
        CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/quorvanel-ccache
    fi
fi
export CCACHE_DIR
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
exec ccache "$@"
