// Access-log records: one line per request in the native log (-a) and the
// extended log (-e), both opened by their first record and rotated like the
// activity log; and the host feed read from the native log at start-up.
#include "accesslog.h"
#include "log_file.h"
#include "log.h"
#include "settings.h"
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <unistd.h>
#include <vector>

// Turns one LogEntry into one text line for each of two logs and appends it to the matching file.
// Write and apache_Write pass over an entry whose status is 0 or whose log has no path; otherwise
// the matching Build stamps the end time, the fields are escaped, line_format assembles them and
// accesslog_append hands the line to the log file code. The shared path, lock, descriptor and size
// of each log reach that code through one AccessLogFile. create_feedlog goes the other way,
// reading native records back, so it depends on the field order accesslog_native_line writes.
const char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url username "
    "peercode/peer mime\n";
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method proto://url\" status size "
    "\"http_referer\" \"useragent\" mime \"filter_name filtering_reason\" "
    "\"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n";

namespace {

// The position is the cache code, so a new name goes at the end: 1 is TCP_HIT, 16 is
// TCP_CONNECTION_FAILED. Entry 0 only fills the place of "no code" and is not returned.
const char* const cache_code_names[] = {
    nullptr,          "TCP_HIT",        "TCP_MISS",         "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT",
    "TCP_IMS_MISS",   "TCP_DENIED",     "UDP_HIT",          "UDP_MISS",
    "UDP_HIT_OBJ",    "UDP_DENIED",     "UDP_INVALID",      "DNS_FAILED",
    "TCP_CONNECTION_FAILED",
};

const char* const peer_code_names[] = {
    nullptr,          "DIRECT",           "FIREWALL_IP_DIRECT", "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT", "LOCAL_IP_DIRECT", "SIBLING_HIT",        "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT", "PARENT_HIT",     "SINGLE_PARENT",      "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ", "SIBLING_UDP_HIT_OBJ", "PASSTHROUGH_PARENT", "SSL_PARENT_MISS",
    "DEFAULT_PARENT", "ROUNDROBIN_PARENT", "CLOSEST_PARENT_MISS", "CLOEST_DIRECT",
};

// N comes from the table itself, so the bound follows when a name is added. Zero, negative and too
// large codes give `other`: with 17 cache entries, code 17 reads "UNSPECIFIED".
template <size_t N>
const char* code_name(const char* const (&names)[N], int code, const char* other) {
    if (code > 0 && (size_t)code < N) return names[code];
    return other;
}

struct timeval now_timeval() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

// Works in microseconds so that a negative microsecond difference borrows from the seconds:
// 10.900000 to 12.100000 is 2000000 - 800000 = 1200000, or 1200 ms. Both times are wall clock, so
// a clock set back in between gives a negative result.
long long elapsed_ms(const struct timeval& start, const struct timeval& end) {
    return ((long long)(end.tv_sec - start.tv_sec) * 1000000 + (end.tv_usec - start.tv_usec)) / 1000;
}

// A field that stands between blanks: never empty, never holding a blank.
std::string bare(const std::string& text) {
    return text.empty() ? "-" : accesslog_escape(text, false);
}

// A field alone inside its own quotes: blanks stay readable.
std::string quoted(const std::string& text) {
    return accesslog_escape(text, true);
}

// printf into a string, through a stack buffer when the line fits there:
// a heap block the size of the old worst case is a slow allocation.
__attribute__((format(printf, 1, 2))) std::string line_format(const char* format, ...) {
    char small[2048];
    va_list ap;
    va_start(ap, format);
    int length = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (length < 0) return std::string();
    // vsnprintf returns the full length even when it had to cut the text. 2047 characters still
    // fit beside the terminator; 2048 do not and take the heap path.
    if ((size_t)length < sizeof small) return std::string(small, (size_t)length);
    std::string line((size_t)length + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again for the second
    // pass.
    va_start(ap, format);
    vsnprintf(&line[0], line.size(), format, ap);
    va_end(ap);
    line.resize((size_t)length);
    return line;
}

}  // namespace

std::string accesslog_escape(const std::string& text, bool keep_blanks) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned, so that bytes from 0x80 up are not negative, taken for control characters
    // and escaped.
    for (unsigned char c : text) {
        // A line break or quote in a client's text would otherwise end the record or field early;
        // a tab becomes %09, a quote %22. The percent sign passes unchanged, so a URL that is
        // already encoded is not encoded twice.
        if (c < 0x20 || c == 0x7f || c == '"' || (c == ' ' && !keep_blanks)) {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string accesslog_native_line(const LogEntry& e, const struct timeval& end) {
    const std::string client = bare(e.client), method = bare(e.method), url = bare(e.url),
                      username = bare(e.username), peer = bare(e.peer), mime = bare(e.mime);
    // The line break comes first, so a record is ended by the next one. The URL must stay the
    // seventh blank-separated field, where feed_host looks for it. Milliseconds are padded: 45000
    // microseconds print as .045.
    return line_format("\n%lld.%.3d %lld %s %s/%d %" PRId64 " %s %s %s %s/%s %s",
             (long long)e.start.tv_sec, (int)(e.start.tv_usec / 1000), elapsed_ms(e.start, end), client.c_str(),
             e.cachecode(), e.status, e.size, method.c_str(), url.c_str(), username.c_str(), e.peercode(),
             peer.c_str(), mime.c_str());
}

std::string accesslog_extended_line(const LogEntry& e, const struct timeval& end, const struct tm& local) {
    // Address and port are escaped without the "-" for empty text, and appear twice: inside the
    // record id and as the last field.
    const std::string ip = accesslog_escape(e.interface_ip, false), port = accesslog_escape(e.interface_port, false),
                      client = bare(e.client), username = quoted(e.username), method = bare(e.method),
                      url = bare(e.url), referer = quoted(e.referer), useragent = quoted(e.useragent),
                      mime = bare(e.mime), filter_name = bare(e.filter_name),
                      filter_reason = quoted(e.filter_reason), profiles = quoted(e.profiles);
    char date[64];
    strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &local);
    return line_format(
             "\n\"%lld.%.3d-%u-%s-%s\" %lld %s \"%s\" \"%u\" %s \"%s %s\" %d %" PRId64
             " \"%s\" \"%s\" %s \"%s %s\" \"%s\" \"%s:%s\"",
             (long long)e.start.tv_sec, (int)(e.start.tv_usec / 1000), e.client_id, ip.c_str(), port.c_str(),
             elapsed_ms(e.start, end), client.c_str(), username.c_str(), e.client_id, date, method.c_str(),
             url.c_str(), e.status, e.size, referer.c_str(), useragent.c_str(), mime.c_str(), filter_name.c_str(),
             filter_reason.c_str(), profiles.c_str(), ip.c_str(), port.c_str());
}

LogEntry::LogEntry() : start(now_timeval()) {}

LogEntry::~LogEntry() = default;

// Restarts the clock and clears what belongs to one request; client, username, referer, user
// agent, client id and interface keep their values. With status back at 0, nothing is written
// until a new status is set.
void LogEntry::Reset() {
    start = now_timeval();
    cache_code = peer_code = status = 0;
    size = 0;
    method = url = peer = mime = filter_name = filter_reason = profiles = "-";
}

void LogEntry::set_cachecode(int code) { cache_code = code; }
void LogEntry::set_peercode(int code) { peer_code = code; }
const char* LogEntry::cachecode() const { return code_name(cache_code_names, cache_code, "UNSPECIFIED"); }
const char* LogEntry::peercode() const { return code_name(peer_code_names, peer_code, "NONE"); }

std::string LogEntry::Build() {
    end = now_timeval();
    return accesslog_native_line(*this, end);
}

std::string LogEntry::apache_Build() {
    end = now_timeval();
    struct tm local;
    time_t seconds = end.tv_sec;
    // The _r form fills the caller's own struct; localtime's shared result could be overwritten by
    // another thread.
    localtime_r(&seconds, &local);
    return accesslog_extended_line(*this, end, local);
}

// ---- the two log files ----

namespace {

std::atomic<unsigned> slog_opens{0};
std::atomic<unsigned> elog_opens{0};

struct AccessLogFile {
    LogFile file;
    // Must take an int and three strings, in the order accesslog_append passes them: error number,
    // error text, function, path.
    const char* open_failure;  // format of the line logged when it cannot be opened
    const char* function;
};

LogQueue slog_queue;
LogQueue elog_queue;

AccessLogFile native_log{LogFile{slogfile, &slogfile_lock, &slogfd, &slogsize, &slog_opens, access_legend, &slog_queue},
                         "[system: open64:%d:%s], in %s, unable to open logfile %s", "Write"};
AccessLogFile extended_log{
    LogFile{elogfile, &elogfile_lock, &elogfd, &elogsize, &elog_opens, apache_legend, &elog_queue},
    "[system: s_open64:%d:%s], in %s, unable to open file %s", "apache_Write"};

void accesslog_append(AccessLogFile& log, const std::string& line) {
    if (!log.file.path[0]) return;
    // Logged here, with no log lock held.
    if (int open_error = log_file_append(log.file, line.data(), line.size()))
        putlog(LOG_ERROR, log.open_failure, open_error, strerror(open_error), log.function, log.file.path);
}

}  // namespace

// The paths are set once from the command line before any request, so a
// log without a file is known without its lock; its line is never built
// (formatting the extended line costs as much as a cache hit's parsing).
void LogEntry::Write() {
    if (status == 0) return;
    if (!native_log.file.path[0]) {
        // The end time is still set, as Build would have done.
        end = now_timeval();
        return;
    }
    accesslog_append(native_log, Build());
}

void LogEntry::apache_Write() {
    if (status == 0) return;
    if (!extended_log.file.path[0]) {
        end = now_timeval();
        return;
    }
    accesslog_append(extended_log, apache_Build());
}

void accesslog_drain(int wait_ms) {
    // Each log in turn gets the full wait_ms; it is not divided between them.
    for (const AccessLogFile* log : {&native_log, &extended_log})
        if (log->file.path[0]) log_file_drain(log->file, wait_ms);
}

// ---- host feed ----

namespace {

enum { FEED_LINE_MAX = 4095, FEED_HOSTS_MAX = 10001, FEED_SCHEME_MAX = 15, FEED_HOST_MAX = 1023 };

// The host of the URL field (the seventh) of a native record, "" if none.
std::string feed_host(std::string_view line) {
    size_t i = 0;
    std::string_view field;
    // Runs of blanks count as one separator, and strchr also matches a zero byte, which therefore
    // separates too. A record with fewer than seven fields leaves `field` empty and yields no
    // host.
    for (int n = 0; n < 7; n++) {
        while (i < line.size() && strchr(" \t\r\n", line[i])) i++;
        size_t start = i;
        while (i < line.size() && !strchr(" \t\r\n", line[i])) i++;
        field = line.substr(start, i - start);
    }
    size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > FEED_SCHEME_MAX) return "";
    // A host:port target has a colon but no "://", so it is refused here. For an http URL the
    // colon is at 4 and the host starts at 7, running to the next colon, slash or the end.
    if (field.substr(colon, 3) != "://") return "";
    std::string_view rest = field.substr(colon + 3);
    std::string_view host = rest.substr(0, rest.find_first_of(":/"));
    if (host.empty() || host.size() > FEED_HOST_MAX) return "";
    return std::string(host);
}

}  // namespace

void create_feedlog() {
    if (!orvfeed[0]) return;
    // "w+" empties an earlier feed, even when there is no native log to read.
    FILE* feed = fopen(orvfeed, "w+");
    if (!feed) return;
    FILE* log = slogfile[0] ? fopen(slogfile, "r") : nullptr;
    if (log) {
        char* buffer = nullptr;
        size_t capacity = 0;
        ssize_t length;
        int hosts = 0;
        while (hosts < FEED_HOSTS_MAX && (length = getline(&buffer, &capacity, log)) >= 0) {
            std::string_view line(buffer, (size_t)length);
            // Only the search is limited to 4095 bytes; getline has consumed the whole line, so
            // the tail of a long record is not read as another one.
            std::string host = feed_host(line.substr(0, FEED_LINE_MAX));
            if (host.empty()) continue;
            // Repeated hosts are written again and count towards the limit.
            fprintf(feed, "\n%s", host.c_str());
            hosts++;
        }
        free(buffer);
        fclose(log);
    }
    // The stdio buffer has to reach the kernel first, since fsync only covers what was already
    // written to the descriptor.
    fflush(feed);
    fsync(fileno(feed));
    fclose(feed);
}
