#!/bin/sh
# Helper of the fuzz tests.
#   run_fuzz.sh build SOURCE_DIR BUILD_DIR [LAUNCHER] - configure and build the targets with clang
#                                             (through the compiler launcher, when given)
#   run_fuzz.sh run BINARY SEEDS CORPUS SECONDS - run one target for a bounded time; SECONDS
#                                             "auto" scales it to the cores (see below)
# Exit status 77 tells ctest the test was skipped (no clang or libFuzzer).
set -u
case "$1" in
build)
    source_dir=$2 build_dir=$3 launcher=${4:-}
    if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
        echo "clang not found: fuzz targets skipped"; exit 77
    fi
    mkdir -p "$build_dir"
    probe="$build_dir/probe.cc"
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe"
    if ! clang++ -fsanitize=fuzzer,address "$probe" -o "$build_dir/probe" >/dev/null 2>&1; then
        echo "clang has no libFuzzer: fuzz targets skipped"; exit 77
    fi
    cmake -S "$source_dir/clang" -B "$build_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >/dev/null &&
        cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)"
    ;;
run)
    binary=$2 seeds=$3 corpus=$4 seconds=$5
    if [ ! -x "$binary" ]; then
        echo "$binary was not built: skipped"; exit 77
    fi
    if [ "$seconds" = auto ]; then
        # ctest runs the targets side by side, one a core: each gets 30 s on
        # two cores, and on more cores the same wall time buys longer runs.
        cores=$(nproc 2>/dev/null || echo 2)
        seconds=$((15 * cores))
        if [ "$seconds" -lt 30 ]; then seconds=30; fi
    fi
    artifacts="$corpus.artifacts"
    mkdir -p "$corpus" "$artifacts"
    # New inputs go to the build tree's corpus; the seeds stay untouched.
    # libFuzzer's own failure code is 77, the skip code: report failures as 1.
    exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
        -error_exitcode=1 -timeout_exitcode=1 -artifact_prefix="$artifacts/" -print_final_stats=1 \
        "$corpus" "$seeds"
    ;;
*)
    echo "usage: $0 build SOURCE_DIR BUILD_DIR | run BINARY SEEDS CORPUS SECONDS" >&2; exit 2
    ;;
esac
