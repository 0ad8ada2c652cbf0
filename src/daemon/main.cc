// Entry of the proxy daemon: command line, daemonising, then the main loop.
#include "daemon.h"
#include "mem.h"
#include "options.h"
#include "settings.h"
#include "signals.h"
#include "startup.h"
#include "threads.h"
#include <cstdlib>
#include <ctime>
#include <new>
#include <sys/stat.h>
#include <unistd.h>



int main(int argc, char** argv) {
    std::set_new_handler(out_of_memory);
    // The time zone is read once, before any thread: glibc's lazy first
    // read from many threads at once races on its own state.
    tzset();
    srand((unsigned)(time(nullptr) + getpid()));
    if (argc < 2) {
        show_help(argv);
        return 0;
    }
    switch (options_parse(argc, argv)) {
    case OPTIONS_EXIT_OK: return 0;
    case OPTIONS_EXIT_FAIL: return 1;
    case OPTIONS_RUN: break;
    }
    threads_init();
    options_wipe(argc, argv);
    if (options_check_files() != 0) return 1;
    if (options_make_absolute() != 0) return 1;
    // Whoever reads the pid file may signal at once (a service manager, log
    // rotation): those signals wait for the signal thread instead of taking
    // their default action and ending the proxy half started. The mask
    // survives the forks and is inherited by every thread.
    signals_hold();
    if (!daemonize) {
        fix_gid();
        fix_uid();
        umask(027);
        mainloop();
    }
    daemon_detach();
    umask(022);
    fix_gid();
    fix_uid();
    if (pidfile[0] && pid_check(pidfile) != 0) return 1;
    umask(027);
    mainloop();
}
