// The access-log record of one request, its two line formats (native and
// extended), the writers of both access logs and the host feed file. The
// log files' state and their rotation belong to the activity log (log.h).
#ifndef QUORVANEL_ACCESSLOG_H
#define QUORVANEL_ACCESSLOG_H
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/time.h>

extern const char access_legend[];
extern const char apache_legend[];

// How a request was served, as the access log's cache code field names it
// (cachecode()); 0 is "UNSPECIFIED". Plain ints to set_cachecode, which
// plug-ins call with these values.
enum CacheCode : int {
    TCP_HIT = 1,
    TCP_MISS = 2,
    TCP_REFRESH_HIT = 3,
    TCP_REF_FAIL_HIT = 4,
    TCP_REFRESH_MISS = 5,
    TCP_CLIENT_REFRESH = 6,
    TCP_IMS_HIT = 7,
    TCP_IMS_MISS = 8,
    TCP_DENIED = 9,
    UDP_HIT = 10,
    UDP_MISS = 11,
    UDP_HIT_OBJ = 12,
    UDP_DENIED = 13,
    UDP_INVALID = 14,
    DNS_FAILED = 15,
    TCP_CONNECTION_FAILED = 16,
};

class LogEntry {
public:
    int cache_code = 0;
    int peer_code = 0;
    std::string client = "-";
    struct timeval start {};
    struct timeval end {};
    int status = 0;     // 0: no access-log line is written
    int64_t size = 0;   // bytes sent to the client; bodies may pass 4 GiB
    std::string method = "-";
    std::string url = "-";
    std::string username = "-";
    std::string peer = "-";
    std::string mime = "-";
    std::string useragent = "-";
    std::string referer = "-";
    std::string filter_name = "-";
    std::string filter_reason = "-";
    std::string profiles = "-";
    std::string interface_ip;
    std::string interface_port;
    unsigned client_id = 0;

    LogEntry();
    ~LogEntry();
    void Reset();
    void set_cachecode(int code);
    void set_peercode(int code);
    const char* cachecode() const;
    const char* peercode() const;
    std::string Build();
    std::string apache_Build();
    void Write();
    void apache_Write();
};

// The two line formats for a given end time (and local time of the extended
// line), without touching the record; Build and apache_Build use them.
std::string accesslog_native_line(const LogEntry& entry, const struct timeval& end);
std::string accesslog_extended_line(const LogEntry& entry, const struct timeval& end, const struct tm& local);

// A field as written into a log: control characters, quotes and, unless
// keep_blanks (a field alone inside its quotes), blanks become "%XX", so no
// client text can add fields or lines. A field that stands between blanks is
// also never written empty: the line formats write "-" instead.
std::string accesslog_escape(const std::string& text, bool keep_blanks);

// Before the process ends: both access logs' queued lines written, waiting
// at most wait_ms for a writer at work on each.
void accesslog_drain(int wait_ms);
void create_feedlog();

#endif
