// Signals and the orderly exit: what SIGTERM, SIGHUP, SIGUSR1/2, SIGPIPE,
// SIGSEGV and SIGABRT do, and the exit path every fatal assertion ends in.
#ifndef QUORVANEL_SIGNALS_H
#define QUORVANEL_SIGNALS_H

// Blocks SIGHUP, SIGTERM, SIGUSR1 and SIGUSR2 in the calling thread, so that
// one arriving before signal_setup waits, pending, for the signal thread
// instead of ending the process. Called before the pid file names the
// process, while it has a single thread; every thread inherits the mask.
void signals_hold();

// Installs the handlers. SIGHUP, SIGTERM, SIGUSR1, SIGUSR2 and SIGPIPE are
// acted on by a dedicated signal thread, so their handlers may take locks;
// the calling thread and every thread it starts afterwards leave them to it.
// SIGSEGV and SIGABRT are handled on the thread that caused them.
void signal_setup();

// Gives the calling thread a stack of its own for the crash handlers
// (SIGSEGV, SIGABRT), so that a thread that ran off its stack still writes
// its crash record and saves the journals; released when the thread ends.
// Every thread the thread table starts takes one before its body runs, and
// signal_setup gives one to the main thread.
void signals_crash_stack();

// Orderly exit with status 0: logs, closes the listeners, saves the cache
// journals and category scores, removes the pid file.
[[noreturn]] void sigterm();

// Ends a start-up that cannot go on (a configuration that does not load)
// with `status`, once other threads may run. The lines queued reach their
// files and the pid file goes, as in the orderly exit, but nothing is saved,
// since nothing was loaded; and no static destructor runs under the threads
// still running, as under exit(). An orderly exit already under way on
// another thread (a SIGTERM taken during start-up) finishes and ends the
// process with its own status.
[[noreturn]] void signals_startup_failed(int status);

// Backtrace of the calling thread (20 frames at most) to the activity log,
// or to standard error while the activity log is closed.
void qvanel_trace();

void sighup(int signo);
void sigterm_handler(int signo);
void sigusr1(int signo);
void sigusr2(int signo);
void sigiot(int signo);
void sigsegv(int signo);
void sigpipe(int signo);

// The steps of the orderly exit and of SIGHUP that belong to units above
// this one, run in this order: close every listener, save the cache (delete
// queued files, rewrite the journals), write the category-score cache.
// Registered once at start-up before any thread runs; a step left null (its
// unit or section not made) is skipped.
struct ShutdownSteps {
    void (*close_listeners)();
    void (*save_cache)();
    void (*save_category_scores)();
};
void signals_register_shutdown(const ShutdownSteps& steps);

// True on the thread that is leaving through a crash (SIGSEGV, SIGABRT, a
// fatal assertion): it may hold any lock, so the steps it runs must not
// wait for one.
bool signals_crashing();

// Runs `open` (opening the listeners) unless a HUP has dropped them already;
// a HUP arriving meanwhile waits for it and then closes what it opened. Once
// dropped, no listener is opened again until the process is restarted.
// false when the listeners stay closed.
bool signals_listeners_open(void (*open)());

#endif
