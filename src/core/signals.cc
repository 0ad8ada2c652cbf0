// Signals and the orderly exit. Signals that only ask for work (stop,
// rotate, drop listeners, test, broken pipe) are acted on by one signal
// thread, which may take any lock; crashes are handled where they happen.
#include "signals.h"
#include "accesslog.h"
#include "compat.h"
#include "fatal.h"
#include "log.h"
#include "performance_log.h"
#include "settings.h"
#include "threads.h"
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct SignalAction {
    int signo;
    void (*handler)(int);
};

// Acted on by the signal thread.
const SignalAction relayed[] = {
    {SIGHUP, sighup}, {SIGTERM, sigterm_handler}, {SIGUSR1, sigusr1}, {SIGUSR2, sigusr2}, {SIGPIPE, sigpipe},
};

std::mutex relay_mutex;  // guards relay_thread until relay_ready is set
std::condition_variable relay_started;
pthread_t relay_thread;
std::atomic<bool> relay_ready{false};

// A HUP drops the listeners for the rest of the process's life; the mutex
// keeps it from slipping between the start-up's check and its opening them.
std::mutex listeners_mutex;
bool listeners_dropped = false;  // guarded by listeners_mutex

std::atomic<bool> shutdown_started{false};
thread_local bool shutting_down_here = false;
thread_local int fatal_depth = 0;
thread_local bool crashing_here = false;

sigset_t relayed_set(bool with_pipe) {
    sigset_t set;
    sigemptyset(&set);
    for (const SignalAction& action : relayed)
        if (with_pipe || action.signo != SIGPIPE) sigaddset(&set, action.signo);
    return set;
}

// How long the exit waits for a log writer at work before it ends the
// process under it.
constexpr int LOG_DRAIN_WAIT_MS = 2000;

[[noreturn]] void leave(int status) {
    // Lines other threads queued, this one's last line among them, reach
    // their files before the process ends. A crashing thread wrote them
    // itself already, without the locks the crash may hold.
    if (!crashing_here) {
        log_drain(LOG_DRAIN_WAIT_MS);
        accesslog_drain(LOG_DRAIN_WAIT_MS);
    }
    if (pidfile[0]) unlink(pidfile);  // a missing pid file is fine
    fflush(stdout);
    fflush(stderr);
    // Other threads keep running until the end; static destructors must not
    // run under them.
    _exit(status);
}

// The registered steps; see ShutdownSteps.
struct {
    std::atomic<void (*)()> close_listeners{nullptr};
    std::atomic<void (*)()> save_cache{nullptr};
    std::atomic<void (*)()> save_category_scores{nullptr};
} registered;

// Closes the listeners and saves the state that survives a restart.
void shutdown_steps() {
    for (auto* step : {&registered.close_listeners, &registered.save_cache, &registered.save_category_scores})
        if (auto run = step->load()) run();
}

// save: run the steps; a start-up that failed has nothing to save.
[[noreturn]] void shutdown_exit(int status, bool save = true) {
    if (shutting_down_here) leave(status);  // a step failed on this thread's own way out
    if (shutdown_started.exchange(true)) {
        // Another thread is saving state and ends the process; give it time.
        for (int i = 0; i < 300; i++) usleep(100000);
        leave(status);
    }
    shutting_down_here = true;
    if (save) shutdown_steps();
    leave(status);
}

// Runs in whichever thread received the signal: hands it to the signal thread.
void relay_handler(int signo) {
    int saved = errno;
    if (relay_ready.load(std::memory_order_acquire)) pthread_kill(relay_thread, signo);
    errno = saved;
}

void* signal_thread(void*) {
    sigset_t set = relayed_set(true);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    {
        std::lock_guard<std::mutex> guard(relay_mutex);
        relay_thread = pthread_self();
        relay_ready.store(true, std::memory_order_release);
    }
    relay_started.notify_all();
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        for (const SignalAction& action : relayed)
            if (action.signo == signo) action.handler(signo);
    }
    return nullptr;
}

// The signal thread logs, so it takes a thread-table slot like every thread.
bool signal_thread_start() {
    return thread_create_internal(signal_thread, nullptr) >= 0;
}

// flags: SA_ONSTACK for the crash handlers, which must run where a thread
// that ran off its stack still has room.
void install(int signo, void (*handler)(int), int flags = 0) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | flags;
    sigaction(signo, &action, nullptr);
}

// Room for the whole crash path: the trace, the log lines, the journals'
// rewrite with its 16 KiB block and line buffer, the category scores; with
// a margin for the sanitizer builds' larger frames. Mapped untouched, so a
// thread that never crashes costs address space, not memory.
constexpr size_t CRASH_STACK_SIZE = 128 * 1024;

// The calling thread's crash stack, and the one it had before (a runtime's
// own, as the sanitizers set), put back when the thread ends.
struct CrashStack {
    void* memory = nullptr;
    stack_t previous{};
    ~CrashStack() {
        if (!memory) return;
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        sigaltstack((previous.ss_flags & SS_DISABLE) ? &none : &previous, nullptr);
        munmap(memory, CRASH_STACK_SIZE);
    }
};
thread_local CrashStack crash_stack;

}  // namespace

void signals_register_shutdown(const ShutdownSteps& steps) {
    registered.close_listeners = steps.close_listeners;
    registered.save_cache = steps.save_cache;
    registered.save_category_scores = steps.save_category_scores;
}

bool signals_crashing() { return crashing_here; }

void signals_crash_stack() {
    if (crash_stack.memory) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= CRASH_STACK_SIZE)
        return;  // one as large is in place already
    void* memory = mmap(nullptr, CRASH_STACK_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        putlog(LOG_ERROR, "[system: mmap:%d:%s], in %s, no crash stack for this thread", errno, strerror(errno),
               "signals_crash_stack");
        return;
    }
    stack_t own{};
    own.ss_sp = memory;
    own.ss_size = CRASH_STACK_SIZE;
    if (sigaltstack(&own, &crash_stack.previous) != 0) {
        putlog(LOG_ERROR, "[system: sigaltstack:%d:%s], in %s, no crash stack for this thread", errno,
               strerror(errno), "signals_crash_stack");
        munmap(memory, CRASH_STACK_SIZE);
        return;
    }
    crash_stack.memory = memory;
}

void signals_hold() {
    sigset_t held = relayed_set(false);
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

bool signals_listeners_open(void (*open)()) {
    std::lock_guard<std::mutex> guard(listeners_mutex);
    if (listeners_dropped) return false;
    open();
    return true;
}

void signal_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The first backtrace loads its unwinder, which must not happen in a crash.
        void* warm[2];
        backtrace(warm, 2);
        signals_crash_stack();

        // Held since before the pid file was written (signals_hold); signals
        // pending since then go to the signal thread's first wait.
        sigset_t blocked = relayed_set(false);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        if (signal_thread_start()) {
            std::unique_lock<std::mutex> guard(relay_mutex);
            relay_started.wait(guard, [] { return relay_ready.load(); });
        }
        bool relaying = relay_ready.load();
        for (const SignalAction& action : relayed) install(action.signo, relaying ? relay_handler : action.handler);
        install(SIGABRT, sigiot, SA_ONSTACK);
        install(SIGSEGV, sigsegv, SA_ONSTACK);
        if (!relaying) pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    });
}

void qvanel_trace() {
    void* frames[20];
    int count = backtrace(frames, 20);
    int fd = logfd != -1 ? logfd : 2;
    backtrace_symbols_fd(frames, count, fd);
}

void sighup(int) {
    putlog(LOG_ADVICE, "Received HUP Signal for cleaning cache and closing all FDs");
    {
        std::lock_guard<std::mutex> guard(listeners_mutex);
        listeners_dropped = true;
        shutdown_steps();
    }
    fd_failure_pools();
    // Listeners are opened only at start-up: say plainly that this one
    // drains the proxy rather than reloading it.
    putlog(LOG_ADVICE, "HUP: listeners closed; open connections are served, new connections are refused until restart");
}

void sigterm_handler(int) {
    putlog(LOG_ADVICE, "Received TERM Signal to EXIT");
    shutdown_exit(0);
}

void sigusr1(int) {
    putlog(LOG_ADVICE, "Recieved Signal for Log Rotation");
    logrotate();
    performance_log_rotate();
}

void sigusr2(int) { putlog(LOG_ADVICE, "Received Test Signal for USR2"); }

void sigiot(int) {
    crashing_here = true;
    log_emergency_mode();
    qvanel_trace();
    putlog(LOG_ERROR, "Received Signal for IOT trap ");
    shutdown_exit(1);
}

void sigsegv(int) {
    crashing_here = true;
    log_emergency_mode();
    qvanel_trace();
    putlog(LOG_ADVICE, "Received Signal for Segmentation violation");
    shutdown_exit(1);
}

void signals_startup_failed(int status) { shutdown_exit(status, false); }

void sigpipe(int) { putlog(LOG_ERROR, "Received Signal for Broken pipe"); }

void sigterm() {
    putlog(LOG_ADVICE, "Received Signal for Termination");
    shutdown_exit(0);
}

const char* fatal_unit_name(const char* path, char* out, unsigned size) {
    // The unit starts at the last "src/" or "modules/" directory of the path.
    std::string_view full(path);
    size_t start = 0;
    for (std::string_view root : {"src/", "modules/"}) {
        size_t at = full.rfind(root);
        while (at != std::string_view::npos && at > 0 && full[at - 1] != '/') at = full.rfind(root, at - 1);
        if (at != std::string_view::npos && at > start) start = at;
    }
    std::string_view unit = full.substr(start);
    size_t dot = unit.rfind('.');
    size_t slash = unit.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) unit = unit.substr(0, dot);
    snprintf(out, size, "%.*s", (int)unit.size(), unit.data());
    return out;
}

void fatal_assertion(const char* unit, int line, const char* function, unsigned alloc_size) {
    crashing_here = true;
    if (fatal_depth++ > 0) {
        // An assertion while reporting one: say it plainly, once, and leave.
        dprintf(2, "ASSERTION: %s:%d in function %s\n", unit, line, function);
        shutdown_exit(1);
    }
    putlog(LOG_ADVICE, "System Unstable: Please Restart");
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", unit, line, function);
    if (alloc_size) putlog(LOG_ADVICE, "Failed to allocate %u bytes of memory", alloc_size);
    printf("\nSystem Unstable: Please Restart\n");
    fflush(stdout);
    // Same road as SIGTERM, but a broken invariant is a failure for whoever
    // watches the exit status.
    putlog(LOG_ADVICE, "Received Signal for Termination");
    shutdown_exit(1);
}
