// The performance log: its counters, the rows built from them, /proc and
// the process's resource usage, and the file they go to. A row is written
// whole or not at all, so the columns of a CSV reader never shift.
#include "performance_log.h"
#include "log.h"
#include "settings.h"
#include "threads.h"
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Stays NULL until an object is installed; performance_check tests it before each row.
PerformanceLog* performance_log = nullptr;
std::atomic<int> plogfd{-1};
std::mutex plogfile_lock;

// The 63 names stand in the order in which performance_row emits its columns: figures first, then
// deltas, load, processes and CPU times. A column added, moved or removed in one must change in
// the other.
const char performance_legend[] =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , Client Connections Clo"
    "sed , Client Transactions Handled , Client Connections in Pool , Spare Client Threads , Client T"
    "hreads in Use , Client Threads in Waiting , Threads Starting up , Threads Reserved for Prefetchi"
    "ng , Threading Errors , Outbound Connections created , Outbound Connections Failed , Outbound Co"
    "nnection Pool Reused , Outbound Connections in Pool , Bytes in (KBytes) , Bytes Out (KBytes) , C"
    "aching Objects Created in Memory , Caching Objects Removed from Memory , DNS Queries Reused , Ne"
    "w DNS Queries , DNS Query failures , Total System Memory (KBytes) , Free System Memory (KBytes) "
    ", Quorvanel Virtual Memory (KBytes) , Quorvanel Resident Memory (KBytes) , Quorvanel Shared Memo"
    "ry (KBytes) , Quorvanel Code Memory (KBytes) , Quorvanel Data Memory (KBytes) , Quorvanel Librar"
    "y Memory (KBytes) , Connections Handled Delta , Connections Closed Delta , Transactions Handled "
    "Delta , Client Pool Delta , Spare Threads Delta , Active Threads Delta , Threads Waiting Delta ,"
    " Threads Starting up Delta , Threads Prefetching Delta , Threading Errors Delta , Outbound Conne"
    "ctions created Delta , Outbound Connections Failed Delta , Outbound Connection Pool Reused Delta"
    " , Outbound Connections in Pool Delta , Bytes in (KBytes) Delta , Bytes Out (KBytes) Delta , Cac"
    "hing Objects Created in Memory Delta , Caching Objects Removed from Memory Delta , DNS Queries R"
    "eused Delta , New DNS Queries Delta , DNS Query failures Delta, load avg.(1 min), load avg.(5 mi"
    "n), load avg.(15 min), Running Processes, Waiting Processes, User Time, System Time, Total (user"
    " + system) Time , User Time Delta , System Time Delta , Total Time Delta"
    "\n";

namespace {

constexpr int WRITE_INTERVAL = 2;  // seconds between rows

// Must stay above the total below, which is computed from it during static initialisation, in
// order of definition.
const long pagesize = sysconf(_SC_PAGESIZE);
const uint64_t val_total_system_memory = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(pagesize) / 1024;

// Appends one formatted column; false once the row would not fit.
bool column(std::string& row, const char* format, ...) {
    // vsnprintf returns the length it wanted, so a result of 64 or more means the cell was cut.
    // Such a cell is refused rather than appended in part.
    char cell[64];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(cell, sizeof cell, format, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof cell || row.size() + size_t(n) > size_t(PERFORMANCE_ROW_MAX)) return false;
    row.append(cell, size_t(n));
    return true;
}

// Gauges can fall between rows, so the subtraction is signed: 3 after 5 gives -2 and not a huge
// unsigned number.
long long delta(uint64_t now, uint64_t before) { return (long long)(int64_t(now) - int64_t(before)); }

// Enough for the /proc files read here, whose figures sit on one line. False covers both a failed
// open and an empty read.
bool first_line(const char* path, char* line, size_t size) {
    FILE* file = fopen(path, "re");
    if (!file) return false;
    bool read = fgets(line, int(size), file) != nullptr;
    fclose(file);
    return read;
}

// Parses into locals and stores only when all five fields were read, so the log never mixes new
// and old figures. The fourth field looks like "2/345": running, then total.
void read_load(PerformanceLog& log) {
    char line[1024];
    float load[3];
    unsigned running, total;
    if (!first_line("/proc/loadavg", line, sizeof line)) return;
    if (sscanf(line, "%f %f %f %u/%u", &load[0], &load[1], &load[2], &running, &total) != 5) return;
    for (int i = 0; i < 3; ++i) log.load_avg[i] = load[i];
    log.running_processes = running;
    log.total_processes = total;
}

// Seconds and microseconds are joined into one number, so 3 s and 250000 us give 3.25. On failure
// the earlier times remain.
void read_rusage(PerformanceLog& log) {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    log.cpu_times[0] = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1000000.0;
    log.cpu_times[1] = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1000000.0;
    log.cpu_times[2] = log.cpu_times[0] + log.cpu_times[1];
}

// One write of all the bytes; a short write is a failure.
bool write_all(int fd, const char* bytes, size_t length) {
    ssize_t written;
    // Only an interrupted call that wrote nothing is retried. A partial count is not continued but
    // reported as failure, and the callers then close the file.
    do {
        written = write(fd, bytes, length);
    } while (written < 0 && errno == EINTR);
    return written >= 0 && size_t(written) == length;
}

// The caller holds plogfile_lock.
void file_close_locked() {
    // The shared value becomes -1 before the close, so a thread that reads it without the lock
    // does not take a closed descriptor for an open one.
    int fd = plogfd.exchange(-1);
    if (fd >= 0) close(fd);
}

// Opens the file, with the header line when it is empty; false after the
// failure was logged. The caller holds plogfile_lock.
bool file_open_locked() {
    // O_APPEND puts each row at the current end of the file, and O_CLOEXEC keeps the descriptor
    // out of programs started by exec.
    int fd = open(plogfile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        putlog(LOG_ERROR, "failed to open %s", plogfile);
        return false;
    }
    struct stat st {};
    // Only a file of size zero gets the header, so reopening one that already holds rows does not
    // add a second header among them.
    if (fstat(fd, &st) == 0 && st.st_size == 0 && !write_all(fd, performance_legend, strlen(performance_legend))) {
        putlog(LOG_ERROR, "failed to write into %s", plogfile);
        close(fd);
        return false;
    }
    // Published only once the header is dealt with; until then Write still sees the file as
    // closed.
    plogfd = fd;
    return true;
}

PerformancePrevious previous;  // only the performance-log thread uses it

}  // namespace

PerformanceLog::PerformanceLog() { gettimeofday(&start, nullptr); }

void PerformanceLog::set_connections_handled(uint64_t n) {
    // Raises the counter to n without a lock. A failed exchange reloads held, so if n is 7 and
    // another thread has just stored 9, the loop ends and 9 stays.
    uint64_t held = connections_handled.load();
    while (n > held && !connections_handled.compare_exchange_weak(held, n)) {
    }
}

// All seven numbers must parse before anything is stored, so on failure sizes keeps what the
// caller put there.
bool performance_statm_parse(const char* text, long page, size_t sizes[6]) {
    unsigned long v[7];
    if (!text || sscanf(text, "%lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7)
        return false;
    // The numbers are in pages: with 4096-byte pages the factor is 4, and 250 pages become 1000
    // KiB.
    size_t kib = page > 0 ? size_t(page) / 1024 : 0;
    // statm: size, resident, shared, text, lib, data, dt; shown with data
    // before lib, as the header names them.
    const int order[6] = {0, 1, 2, 3, 5, 4};
    for (int i = 0; i < 6; ++i) sizes[i] = size_t(v[order[i]]) * kib;
    return true;
}

// Once one column fails, ok stays false and the remaining columns are skipped. The counters are
// printed in two parts, 0 to 3 and 4 to 15, because the thread columns stand between them; the
// deltas repeat that layout.
std::optional<std::string> performance_row(const PerformanceSample& s, PerformancePrevious& prev) {
    std::string row = "\n";
    bool ok = column(row, "%s,", s.stamp.c_str()) && column(row, "%llu,", (unsigned long long)s.elapsed);
    for (int i = 0; i < 4; ++i) ok = ok && column(row, "%llu,", (unsigned long long)s.counters[i]);
    for (int i = 0; i < 5; ++i) ok = ok && column(row, "%u,", s.threads[i]);
    for (int i = 4; i < PERFORMANCE_COUNTERS; ++i) ok = ok && column(row, "%llu,", (unsigned long long)s.counters[i]);
    ok = ok && column(row, "%llu,", (unsigned long long)s.total_memory) &&
         column(row, "%llu,", (unsigned long long)s.free_memory);
    for (int i = 0; i < 6; ++i) ok = ok && column(row, "%zu,", s.sizes[i]);
    for (int i = 0; i < 4; ++i) ok = ok && column(row, "%lld,", delta(s.counters[i], prev.counters[i]));
    for (int i = 0; i < 5; ++i) ok = ok && column(row, "%ld,", long(int64_t(s.threads[i]) - int64_t(prev.threads[i])));
    for (int i = 4; i < PERFORMANCE_COUNTERS; ++i)
        ok = ok && column(row, "%lld,", delta(s.counters[i], prev.counters[i]));
    for (int i = 0; i < 3; ++i) ok = ok && column(row, "%.2f,", double(s.load[i]));
    ok = ok && column(row, "%u,", s.running) && column(row, "%u,", s.total);
    for (int i = 0; i < 3; ++i) ok = ok && column(row, "%.6f,", s.cpu[i]);
    // The last column carries no comma, and no newline follows: the next row brings its own.
    ok = ok && column(row, "%.6f,", s.cpu[0] - prev.cpu[0]) && column(row, "%.6f,", s.cpu[1] - prev.cpu[1]) &&
         column(row, "%.6f", s.cpu[2] - prev.cpu[2]);
    if (!ok) return std::nullopt;
    // Reached only for a complete row. After a row that was left out, the next deltas therefore
    // span both intervals and no change is lost.
    for (int i = 0; i < PERFORMANCE_COUNTERS; ++i) prev.counters[i] = s.counters[i];
    for (int i = 0; i < 5; ++i) prev.threads[i] = s.threads[i];
    for (int i = 0; i < 3; ++i) prev.cpu[i] = s.cpu[i];
    return row;
}

// Gathers the figures, then hands them to performance_row. Load and CPU times pass through members
// of the log, so a failed read repeats the last known values, whereas a failed statm read leaves
// the sizes at zero.
std::optional<std::string> PerformanceLog::Build() {
    PerformanceSample s;
    char line[1024];
    if (first_line("/proc/self/statm", line, sizeof line)) performance_statm_parse(line, pagesize, s.sizes);
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm local {};
    char stamp[32] = "";
    time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local)) strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    s.stamp = stamp;
    thread_repo_t report{};
    thread_report(&report);
    // This order is that of the thread columns in the header, from spare to prefetching.
    const int states[5] = {report.free, report.busy, report.idle, report.starting, report.prefetch};
    for (int i = 0; i < 5; ++i) s.threads[i] = uint32_t(states[i]);
    read_load(*this);
    read_rusage(*this);
    // Zero while the file is closed or the clock stands before the start time. Write calls Build
    // before opening the file, so the first row of a newly opened file shows 0.
    s.elapsed = plogfd.load() != -1 && now.tv_sec > start.tv_sec ? uint64_t(now.tv_sec - start.tv_sec) : 0;
    // The position decides the column, so this list must follow the header: the first four go
    // before the thread columns, the rest after them. Each counter is loaded separately, so the
    // row is not one atomic snapshot.
    const uint64_t counters[PERFORMANCE_COUNTERS] = {connections_handled,
                                                     connections_closed,
                                                     requests_completed,
                                                     clients_in_pool,
                                                     threading_error,
                                                     new_connection,
                                                     connection_fail,
                                                     connection_pool_hit,
                                                     connection_pool_size,
                                                     bytes_in / 1024,
                                                     bytes_out / 1024,
                                                     cache_mmaps_created,
                                                     cache_mmaps_deleted,
                                                     dns_hit,
                                                     dns_miss,
                                                     dns_fail};
    for (int i = 0; i < PERFORMANCE_COUNTERS; ++i) s.counters[i] = counters[i];
    s.total_memory = val_total_system_memory;
    s.free_memory = uint64_t(sysconf(_SC_AVPHYS_PAGES)) * uint64_t(pagesize) / 1024;
    for (int i = 0; i < 3; ++i) s.load[i] = load_avg[i];
    s.running = running_processes;
    s.total = total_processes;
    for (int i = 0; i < 3; ++i) s.cpu[i] = cpu_times[i];
    std::optional<std::string> row = performance_row(s, previous);
    // The flag is never cleared, so overlong rows are reported once per object and not every two
    // seconds.
    if (!row && !long_row_logged_) {
        long_row_logged_ = true;
        putlog(LOG_ERROR, "performance log row longer than %d characters left out", PERFORMANCE_ROW_MAX);
    }
    return row;
}

void PerformanceLog::Write() {
    // Built before the lock is taken, so a rotation does not wait while /proc is read.
    std::optional<std::string> row = Build();
    std::lock_guard<std::mutex> guard(plogfile_lock);
    if (!plogfile[0] || !row) return;
    // A failed open loses this row only; plogfd is still -1, so the next call tries again.
    if (plogfd.load() == -1 && !file_open_locked()) return;
    if (!write_all(plogfd.load(), row->data(), row->size())) {
        putlog(LOG_ERROR, "failed to write into %s", plogfile);
        // Closing after a failed write makes the next call reopen the file by name.
        file_close_locked();
    }
}

void* performance_check(void*) {
    for (;;) {
        if (performance_log) performance_log->Write();
        // The pause comes after the work, so rows are two seconds apart plus the time taken to
        // build and write one.
        sleep(WRITE_INTERVAL);
    }
    return nullptr;
}

void performance_log_rotate() {
    // Held from the rename to the close, so Write cannot append to the renamed file in between.
    std::lock_guard<std::mutex> guard(plogfile_lock);
    if (!plogfile[0]) return;
    struct stat st {};
    if (stat(plogfile, &st) != 0) {
        // The path can no longer be examined, for instance because the file was removed. Closing
        // the descriptor makes the next row open the path afresh.
        file_close_locked();
        return;
    }
    if (time_stamped_rename(plogfile).empty()) {
        // Its rows are kept: the file stays open and goes on growing.
        putlog(LOG_ERROR, "failed to rotate %s: it stays in use", plogfile);
        return;
    }
    // The descriptor follows the file through the rename, so this flushes the rows now under the
    // new name before letting it go.
    int fd = plogfd.load();
    if (fd >= 0) fsync(fd);
    file_close_locked();
}
