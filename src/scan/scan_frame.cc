// The frame the virus scanners share: rule matching by profile lists, the
// template choice, the clean-cache skip, failures, verdicts and the block
// page, the temporary body file and the socket helpers every daemon exchange uses.
#include "scan_frame.h"
#include "cache.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "profile_find.h"
#include "socket.h"
#include "templates.h"
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// Carries a scanner from rule choice to verdict around its own daemon exchange. A rule applies
// when it is enabled and the request's profiles match its lists, a null list matching everyone.
// The scanner then connects, stores the body in a temporary file if its daemon needs one, and
// reads reply lines under a timeout. The resulting ScanReply goes to scan_verdict_apply, which
// records the outcome in the connection's flags and either lets the body pass with 0 or sends the
// block page and returns 1.
bool scan_rule_applies(const ScanRuleMatch& rule, const CONNECTION_T* connection) {
    if (!rule.enabled) return false;
    if (rule.use_ldap && rule.ldap_profiles && !profile_find(connection->ldap_profiles, *rule.ldap_profiles))
        return false;
    return !rule.profiles || profile_find(connection->profiles, *rule.profiles);
}

std::string scan_template_choose(const std::string& rule_template, const std::string& section_template) {
    if (!rule_template.empty()) return rule_template;
    if (!section_template.empty()) return section_template;
    return "virus";
}

bool scan_cache_clean(const CONNECTION_T* connection) {
    // An object being stored is new content, so the mark of a cached one says nothing about it;
    // the pointers are tested before the next line uses them.
    if ((connection->flags & CONN_STORING) || !connection->cachemap || !cache_section) return false;
    return (cache_section->flag_get(connection->cachemap) & CACHE_CLEAN) != 0;
}

void scan_outcome(CONNECTION_T* connection, bool succeeded) {
    // Bits are only added, so a request with one good and one failed scan carries both flags.
    connection->flags |= succeeded ? CONN_SCANNED : CONN_SCAN_FAILED;
}

int scan_buffer_wanted(bool rule_applies, const CONNECTION_T* connection) {
    if (!rule_applies) return 0;
    if (scan_cache_clean(connection)) {
        putlog(LOG_ANTIVIRUS, "cached file already checked for viruses");
        return 0;
    }
    return 1;
}

int scan_failed(CONNECTION_T* connection, const char* reason) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "%s", reason);
    scan_outcome(connection, false);
    // The same 0 as for a clean body; only the flag set above tells the two apart.
    return 0;
}

int scan_block(CONNECTION_T* connection, const std::string& template_name, const ScanBlock& block) {
    VARIABLES& variables = connection->variables;
    // The variables are filled before the template is sent, so that the page can show them.
    variables["AVSCANNER"] = block.scanner;
    if (block.virus) variables["VIRUSNAME"] = block.virus;
    if (block.set_filter_vars) {
        variables.erase("FILTER");
        variables.erase("REASON");
        variables["FILTER"] = "Antivirus";
        variables["REASON"] = block.virus ? block.virus : "";
    }
    if (template_section) template_section->send(template_name.c_str(), connection, 200);
    LogEntry& log = connection->log_entry;
    log.filter_name = block.filter_name;
    if (block.virus) log.filter_reason = block.virus;
    // The log records a denial with status 403 even though the page is sent with 200.
    if (block.set_log_codes) {
        log.set_cachecode(TCP_DENIED);
        log.set_peercode(1);
        log.peer = "quorvanel";
        log.status = 403;
    }
    return 1;
}

int scan_verdict_apply(CONNECTION_T* connection, const ScanReply& reply, const std::string& template_name,
                       const char* clean_text, ScanBlock block) {
    if (reply.verdict == SCAN_ERROR) return scan_failed(connection, "error checking file for viruses");
    scan_outcome(connection, true);
    if (reply.verdict == SCAN_CLEAN) {
        putlog(LOG_ANTIVIRUS, "%s", clean_text);
        return 0;
    }
    putlog(LOG_ANTIVIRUS, "detected %s virus with %s", reply.virus.c_str(), block.scanner);
    // Borrows the text of the caller's reply, which outlives the scan_block call; block is a copy,
    // so the caller's own is unchanged.
    block.virus = reply.virus.c_str();
    return scan_block(connection, template_name, block);
}

std::string scan_tempfile_pattern(const std::string& directory) { return directory + "/qvXXXXXX"; }

ScanTempFile::ScanTempFile(const char* scanner, Filebuf* body, mode_t mode) {
    std::string directory = general_section ? general_section->tempdir_get() : std::string();
    std::string pattern = scan_tempfile_pattern(directory);
    // mkstemp overwrites the six X characters in place, so it needs a writable buffer ending in a
    // null byte: "/tmp" gives "/tmp/qvXXXXXX" going in and the real name coming out.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "%s: [system: mkstemp:%d:%s], cannot create temporary file %s", scanner,
               errno, strerror(errno), pattern.c_str());
        return;
    }
    // The mode is set only once the body has been saved, and a failure of either step discards the
    // file.
    bool written = body->Save(fd) >= 0 && fchmod(fd, mode) == 0;
    // Kept now because close may change errno before it is logged.
    int saved_errno = errno;
    close(fd);
    if (!written) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "%s: [system: write:%d:%s], cannot write temporary file %s", scanner,
               saved_errno, strerror(saved_errno), name.data());
        // file_path is still empty here, so the destructor would not remove the file.
        unlink(name.data());
        return;
    }
    file_path = name.data();
}

ScanTempFile::~ScanTempFile() {
    if (!file_path.empty()) unlink(file_path.c_str());
}

int scan_local_connect(const std::string& path) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, since the terminating null byte needs a place: with a 108-byte
    // sun_path the longest path is 107 characters.
    if (path.size() >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void scan_io_bound(int fd, int seconds) {
    // The seconds must be positive, because a zero timeval means no limit to the system;
    // scan_timeout guarantees this by turning 0 or -1 into 60.
    struct timeval bound = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

int scan_timeout(const CONNECTION_T* connection) {
    return connection->timeout > 0 ? connection->timeout : SCAN_DAEMON_WAIT;
}

int scan_connect_timeout(const CONNECTION_T* connection) { return connection->ctimeout > 0 ? connection->ctimeout : 1; }

std::unique_ptr<Socket> scan_daemon_socket(int fd, int timeout) {
    scan_io_bound(fd, timeout);
    return std::unique_ptr<Socket>(new Socket(fd));
}

void scan_no_reply(const char* scanner, int timeout) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "%s: no reply from the daemon within %d seconds", scanner, timeout);
}

bool scan_reply_line(Socket* socket, const char* scanner, char* line, int size, int timeout) {
    // Zero and negative results both count as no reply, so an empty read ends the exchange as a
    // timeout does.
    if (socket->GetLine(line, size, timeout) > 0) return true;
    scan_no_reply(scanner, timeout);
    return false;
}

void scan_request_replace(CONNECTION_T* connection, HEADER* request) {
    HEADER* old = connection->header;
    uint32_t had_body = old ? old->hdr_flags & HDR_HAS_BODY : 0;
    // The body bit comes from the old header and the other flags from the new one: if only the old
    // header had HDR_HAS_BODY, the result has it; if only the new one did, it is cleared.
    request->hdr_flags = (request->hdr_flags & ~HDR_HAS_BODY) | had_body;
    // The connection is moved to the new header before the old is freed, so it never points at
    // freed memory; pointers taken from the old header end here.
    connection->header = request;
    http_header_free(old);
}
