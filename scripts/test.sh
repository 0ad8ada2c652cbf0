#!/bin/sh
# Builds everything and runs the whole test suite: the ordinary build (warnings
# are errors) with unit, end-to-end and fuzz tests, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/) with the unit
# and end-to-end tests, and a ThreadSanitizer build (build-tsan/) under the
# load test. Packages are installed only when one is missing.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --if-missing
jobs=$(nproc)
root=$PWD
# Every build compiles through the machine's shared compiler cache when ccache
# is there (scripts/ccache.sh).
launcher=""
if command -v ccache >/dev/null 2>&1; then launcher=$root/scripts/ccache.sh; fi
cache="-DCMAKE_C_COMPILER_LAUNCHER=$launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
# Many unit tests spend their time waiting (on sockets, timers, other
# threads): ctest runs two a core. A fuzz target takes two of these slots
# (PROCESSORS), so the targets still run one a core.
slots=$((2 * jobs))

# The end-to-end tests add host names to /etc/hosts: checkouts on one machine
# take turns. Their output is shown also when they pass, for its list of
# skipped tests.
e2e() { flock /tmp/quorvanel-e2e.lock ctest -R e2e --output-on-failure -V; }

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANEL_WERROR=ON $cache >/dev/null
cmake --build build -j"$jobs"
cd build
ctest --output-on-failure -j"$slots" -E e2e
e2e
cd "$root"

# clang, because gcc's separate UndefinedBehaviorSanitizer runtime ignores
# log_path next to AddressSanitizer and would report only to stderr.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUORVANEL_WERROR=ON -DQUORVANEL_SANITIZE=address,undefined $cache >/dev/null
cmake --build build-asan -j"$jobs" --target unit_tests e2e_needs
cd build-asan
# Unit tests report on their stderr, which ctest shows for a failing test.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$slots" -E 'e2e|fuzz'
# The daemons under the end-to-end tests write their reports to files, which
# fail the test that ran them and, should one come late, this run.
reports=$PWD/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan"
status=0
e2e || status=$?
unset ASAN_OPTIONS UBSAN_OPTIONS
cd "$root"

# A ThreadSanitizer build of the daemon under the load test: many workers on
# one cache object at once is where a data race would show.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUORVANEL_WERROR=ON -DQUORVANEL_SANITIZE=thread $cache >/dev/null
cmake --build build-tsan -j"$jobs" --target quorvanel
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$root/tests/sanitizers/tsan.supp"
QUORVANEL_BIN=$root/build-tsan/quorvanel QUORVANEL_SOURCE=$root \
    flock /tmp/quorvanel-e2e.lock /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/e2e/test_load.py ||
    status=1

for report in "$reports"/*; do
    if [ -f "$report" ]; then cat "$report"; status=1; fi
done
exit $status
