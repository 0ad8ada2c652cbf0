// The F-Prot client: the body goes to a temporary file, the daemon on the
// first answering local port is asked over HTTP to scan it, and its XML
// report decides. Every way the scan can fail is logged as a failure.
#include "fprot.h"
#include "field.h"
#include "filebuf.h"
#include "interface_request.h"
#include "log.h"
#include "net_connect.h"
#include "processors.h"
#include "scan_reply.h"
#include "socket.h"
#include "subsection.h"
#include "url.h"
#include <memory>
#include <shared_mutex>

// Has a local daemon scan a response body and blocks the response when the report calls it
// infected. check_and_block picks the rule and writes the temporary file under the section lock,
// then asks the daemon's ports in turn with the lock released. fprot_fetch brings back the report,
// and its parsed result leads to a pass or to the block page. The steps that can fail end in
// scan_failed, and scan_outcome is reached only with a report that parsed.
FProtSection* fprot_section = nullptr;

namespace {

constexpr FieldSpec global_fields[] = {
    {FProtSection::ENABLED, "enabled", FIELD_BOOL},
    {FProtSection::TEMPLATE, "template", FIELD_STRING},
};

// Rows are tied to FProt's constructor by the enum position in their first member, so the two must
// change together.
constexpr FieldSpec rule_fields[] = {
    {FProtSection::RULE_ENABLED, "enabled", FIELD_BOOL},
    {FProtSection::RULE_COMMENT, "comment", FIELD_STRING},
    {FProtSection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {FProtSection::RULE_TEMPLATE, "template", FIELD_STRING},
    {FProtSection::RULE_ARCHIVE_DEPTH, "archive_depth", FIELD_INT, FIELD_NOT_NEGATIVE},
    {FProtSection::RULE_SCAN_OPTIONS, "scan_options", FIELD_STRING_SELECT_MANY},
};

// Largest report read; a real one is a few kilobytes.
constexpr int FPROT_REPORT_MAX = 1 << 20;

Section& lockable(const FProtSection* section) { return *const_cast<FProtSection*>(section); }

struct UrlFree {
    void operator()(URL* url) const { url_free(url); }
};

// A GET of the URL on a direct connection: the response body, read to the
// end of the connection within the read timeout. False when no connection,
// no response or no body came.
bool fprot_fetch(const URL& url, int connect_timeout, int timeout, std::string* body) {
    int fd = net_connect(url.host, url.port, connect_timeout);
    // Zero counts as a failure too, not only negative values.
    if (fd < 1) return false;
    std::unique_ptr<Socket> socket = scan_daemon_socket(fd, timeout);
    // HTTP/1.0 with "Connection: close" makes the end of the connection the end of the reply, so
    // the loop below needs no length and no chunk decoding.
    socket->PutSock("GET %s HTTP/1.0\r\nHost: %s:%d\r\nConnection: close\r\n\r\n", url.path, url.host, url.port);
    socket->Flush();
    std::string response;
    char piece[8192];
    int got;
    // The size is tested before a piece is appended, so the response can pass the limit of 1048576
    // by less than one piece, to 1056767 bytes at most. A longer report is cut there.
    while ((got = socket->Read(piece, sizeof piece, timeout)) > 0 && int(response.size()) < FPROT_REPORT_MAX)
        response.append(piece, size_t(got));
    size_t head_end = response.find("\r\n\r\n");
    // For "HTTP/1.0 200 OK\r\n\r\n<x/>" head_end is 15 and the body starts at 19. A reply of just
    // those 19 header bytes has no body and counts as no answer.
    if (head_end == std::string::npos || head_end + 4 >= response.size()) return false;
    *body = response.substr(head_end + 4);
    return true;
}

}  // namespace

std::string fprot_url(int port, const std::string& path, const std::string& options) {
    return "http://127.0.0.1:" + std::to_string(port) + path + "?" + options + "-remote-dtd";
}

FProt::FProt(const Item& item)
    : enabled(item.fields.at(FProtSection::RULE_ENABLED).int_value),
      comment(item.fields.at(FProtSection::RULE_COMMENT).text),
      profiles(item.fields.at(FProtSection::RULE_PROFILES).string_list),
      template_name(item.fields.at(FProtSection::RULE_TEMPLATE).text),
      archive_depth(item.fields.at(FProtSection::RULE_ARCHIVE_DEPTH).int_value),
      scan_options(item.fields.at(FProtSection::RULE_SCAN_OPTIONS).int_value) {}

FProtSection::FProtSection() : Section("fprot", 0) {
    layout_check(global_fields);
    layout_check("rule", rule_fields);
    // Both pointers refer to the section's own fields, so the global settings are read in place
    // and need no step in update.
    enabled = &fields[ENABLED].int_value;
    template_name = &fields[TEMPLATE].text;
    processors.Add(fprot_respcheck, respcheck);
    processors.Add(fprot_buffcheck, buffcheck);
}

FProtSection::~FProtSection() = default;

void FProtSection::update() {
    rules.clear();
    if (Subsection* entries = subsection_get("rule"))
        for (const Item& item : entries->items) rules.emplace_back(item);
}

// Takes no lock itself. The result points into rules, so a caller must hold the section lock for
// as long as it uses it.
const FProt* FProtSection::find(CONNECTION_T* connection) const { return scan_rule_find(rules, *enabled, connection); }

int FProtSection::check_match(CONNECTION_T* connection) const {
    std::shared_lock<Section> guard(lockable(this));
    return scan_buffer_wanted(find(connection) != nullptr, connection);
}

int FProtSection::check_and_block(CONNECTION_T* connection, Filebuf* body) const {
    if (scan_cache_clean(connection)) return 0;
    std::string page, options;
    std::unique_ptr<ScanTempFile> file;
    {
        // The lock covers the choice of the rule, the temporary file and the copies in page and
        // options, but not the network wait. rule must not be used after this block.
        std::shared_lock<Section> guard(lockable(this));
        const FProt* rule = find(connection);
        if (!rule) return 0;
        file.reset(new ScanTempFile("F-Prot", body, 0600));
        page = scan_template_choose(rule->template_name, *template_name);
        options = fprot_options(rule->scan_options, rule->archive_depth);
    }
    if (!file->ok()) return scan_failed(connection, "F-Prot: no temporary file, body not scanned");
    int connect_timeout = scan_connect_timeout(connection);
    int timeout = scan_timeout(connection);
    std::string report;
    bool answered = false;
    // Tries 10200 to 10204 and stops at the first port that returns a body. Each port that fails
    // can use up its own timeouts, so the wait adds up over the five.
    for (int port = FPROT_FIRST_PORT; port < FPROT_FIRST_PORT + FPROT_PORTS && !answered; ++port) {
        std::unique_ptr<URL, UrlFree> url(url_parse(fprot_url(port, file->path(), options).c_str()));
        // Built anew for each port, as the port is part of the URL. A path that does not parse
        // would fail on the other ports too, so the scan ends at once.
        if (!url)
            return scan_failed(connection,
                               ("F-Prot: temporary path " + file->path() + " makes no URL, body not scanned").c_str());
        answered = fprot_fetch(*url, connect_timeout, timeout, &report);
    }
    // Not before the loop ends, because the daemon on any of the ports reads the file by its path;
    // after it, the report is all that is needed.
    file.reset();
    if (!answered) return scan_failed(connection, "connection to F-Prot daemon scanner failed");
    FprotReport result = fprot_report_parse(report);
    if (!result.parsed) return scan_failed(connection, "error parsing F-Prot result XML");
    scan_outcome(connection, true);
    if (!result.infected) {
        putlog(LOG_ANTIVIRUS, "no viruses detected by F-Prot");
        return 0;
    }
    // Stays null when the report gives no name. Otherwise it borrows from result, which lives
    // until scan_block has returned.
    const char* virus = nullptr;
    if (!result.virus.empty()) {
        virus = result.virus.c_str();
        putlog(LOG_ANTIVIRUS, "detected %s virus with F-Prot", virus);
    } else if (!result.detected) {
        putlog(LOG_ANTIVIRUS, "detected unknown virus with F-Prot");
        connection->log_entry.filter_reason = "unknown";
    }
    return scan_block(connection, page, {"F-Prot", "f-prot", virus, false, true});
}

int fprot_respcheck(CONNECTION_T* connection, Filebuf* body) {
    if (!fprot_section || isthis_interface_request(connection)) return 0;
    return fprot_section->check_and_block(connection, body);
}

int fprot_buffcheck(CONNECTION_T* connection, Filebuf* body) {
    (void)body;
    if (!fprot_section || isthis_interface_request(connection)) return 0;
    return fprot_section->check_match(connection);
}
