// The frame the virus scanners share: the choice of a rule, the buffering
// decision, the skip of cached objects already scanned clean, the temporary
// body file, the daemon connection and its replies, the verdict and the block page.
#ifndef QUORVANEL_SCAN_FRAME_H
#define QUORVANEL_SCAN_FRAME_H
#include "connection.h"
#include "scan_reply.h"
#include "stringlist.h"
#include <memory>
#include <string>
#include <vector>

class Filebuf;
class Socket;

// The profile lists a rule is tested with; a scanner without directory
// profiles leaves use_ldap false.
struct ScanRuleMatch {
    int enabled = 0;
    bool use_ldap = false;
    const StringList* ldap_profiles = nullptr;
    const StringList* profiles = nullptr;
};

// Whether a rule applies to the request's profile lists.
bool scan_rule_applies(const ScanRuleMatch& rule, const CONNECTION_T* connection);

// The first applicable rule of the list, or null: none when the section is
// off or the request bypasses the scanners. The caller holds the section's
// read lock. Rule has a member match() giving its ScanRuleMatch.
template <class Rule>
const Rule* scan_rule_find(const std::vector<Rule>& rules, int section_enabled, const CONNECTION_T* connection) {
    if (!section_enabled || (connection->bypass & BYPASS_ANTIVIRUS)) return nullptr;
    for (const Rule& rule : rules)
        if (scan_rule_applies(rule.match(), connection)) return &rule;
    return nullptr;
}

// The rule's template, else the section's, else the built-in "virus" page.
std::string scan_template_choose(const std::string& rule_template, const std::string& section_template);

// True when the request reads a cached object already scanned clean (and is
// not writing a new one), so that scanning it again is waste.
bool scan_cache_clean(const CONNECTION_T* connection);

// Records how a scan ended, for the clean mark of the stored object.
void scan_outcome(CONNECTION_T* connection, bool succeeded);

// The buffering decision once the caller has looked for a rule under the
// section's lock: 1 when one applies and the object is not a cached one
// already scanned clean.
int scan_buffer_wanted(bool rule_applies, const CONNECTION_T* connection);

// A scan that could not be done: the reason logged at the errors level and
// the failure recorded; 0, so that the body passes.
int scan_failed(CONNECTION_T* connection, const char* reason);

// What a block page records in the access-log entry besides the page.
struct ScanBlock {
    const char* scanner;      // AVSCANNER
    const char* filter_name;  // the entry's filter name
    const char* virus;        // VIRUSNAME and the filter reason; null: neither
    bool set_filter_vars;     // FILTER "Antivirus" and REASON the virus name
    bool set_log_codes;       // cache code 9, peer code 1, peer, status 403
};

// Sends the block page with the given template and fills the log record; 1.
int scan_block(CONNECTION_T* connection, const std::string& template_name, const ScanBlock& block);

// Acts on a daemon's verdict: an error is a failed scan, a clean body passes
// (clean_text logged), a virus is logged as "detected <name> virus with
// <scanner>" and gets the block page, the block naming the reply's virus.
int scan_verdict_apply(CONNECTION_T* connection, const ScanReply& reply, const std::string& template_name,
                       const char* clean_text, ScanBlock block);

// A temporary file holding the body under the general section's temporary
// directory, removed with the object. Empty path: creation failed (logged at
// the errors level).
class ScanTempFile {
public:
    ScanTempFile(const char* scanner, Filebuf* body, mode_t mode);
    ~ScanTempFile();
    ScanTempFile(const ScanTempFile&) = delete;
    ScanTempFile& operator=(const ScanTempFile&) = delete;
    const std::string& path() const { return file_path; }
    bool ok() const { return !file_path.empty(); }

private:
    std::string file_path;
};

// The temporary-file pattern for a directory ("%s/qvXXXXXX"), sized to it.
std::string scan_tempfile_pattern(const std::string& directory);

// A stream socket connected to a local socket path; -1 when it cannot be.
// Paths longer than the address holds are refused, never cut short.
int scan_local_connect(const std::string& path);

// Bounds every send and receive on the descriptor to the given seconds, so
// a daemon that stops reading or answering cannot hold a worker.
void scan_io_bound(int fd, int seconds);

// How long a daemon's reply is waited for under a rule without a read
// limit (0 or -1): the minute the proxy's own fetch gives a server, so that
// a rule without a limit never shortens a scan, nor leaves it unbounded.
constexpr int SCAN_DAEMON_WAIT = 60;

// The read timeout of the request; SCAN_DAEMON_WAIT for a rule without one.
int scan_timeout(const CONNECTION_T* connection);
// The connect timeout of the request, at least one second.
int scan_connect_timeout(const CONNECTION_T* connection);

// The socket of a daemon connection over a connected descriptor, every send
// and receive on it bounded to the given seconds.
std::unique_ptr<Socket> scan_daemon_socket(int fd, int timeout);

// Logs that the scanner's daemon did not answer within the timeout.
void scan_no_reply(const char* scanner, int timeout);

// One reply line of the daemon into line (at most size - 1 characters);
// false, logged by scan_no_reply, when none came within the timeout.
bool scan_reply_line(Socket* socket, const char* scanner, char* line, int size, int timeout);

// Puts a request header returned by an ICAP service or an outside program
// in place of the request's (the old one is freed). A body already read
// from the client stays read; one still to be relayed stays to be relayed.
void scan_request_replace(CONNECTION_T* connection, HEADER* request);

#endif
