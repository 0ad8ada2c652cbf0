// The ClamAV client: section "clamav", its processors, and the INSTREAM scan
// over a clamd session taken from the pool, retried once on a fresh
// connection when a pooled one turns out to be dead.
#include "clamav.h"
#include "clamav_pool.h"
#include "connection.h"
#include "field.h"
#include "filebuf.h"
#include "global.h"
#include "hooks.h"
#include "log.h"
#include "net_connect.h"
#include "processors.h"
#include "scan_reply.h"
#include "socket.h"
#include "subsection.h"
#include "timers.h"
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <poll.h>
#include <shared_mutex>

ClamAVSection* clamav_section = nullptr;

namespace {

constexpr FieldSpec global_fields[] = {
    {ClamAVSection::ENABLED, "enabled", FIELD_BOOL},
    {ClamAVSection::CLAMD_ADDRESS, "clamd_address", FIELD_STRING},
    {ClamAVSection::CLAMD_PORT, "clamd_port", FIELD_INT, FIELD_PORT},
    {ClamAVSection::TEMPLATE, "template", FIELD_STRING},
};

constexpr FieldSpec rule_fields[] = {
    {ClamAVSection::RULE_ENABLED, "enabled", FIELD_BOOL},
    {ClamAVSection::RULE_COMMENT, "comment", FIELD_STRING},
    {ClamAVSection::RULE_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {ClamAVSection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {ClamAVSection::RULE_TEMPLATE, "template", FIELD_STRING},
};

// How one INSTREAM exchange ended.
enum Exchange { EXCHANGE_REPLY, EXCHANGE_WRITE_FAILED, EXCHANGE_READ_FAILED };

// The section's lock is taken by const members: locking is not a change of
// the rules it guards.
Section& lockable(const ClamAVSection* section) { return *const_cast<ClamAVSection*>(section); }

// Sends the body as one INSTREAM chunk and reads the reply line into `line`.
// A connection the daemon has closed shows as a failed write or read.
Exchange clamav_exchange(Socket* socket, Filebuf* body, char* line, int size) {
    unsigned char word[4];
    uint32_t length = htonl(body ? body->size : 0);
    memcpy(word, &length, 4);
    static const char end_of_stream[4] = {0, 0, 0, 0};
    line[0] = '\0';
    socket->PutSock("nINSTREAM\n");
    bool written = socket->Write(reinterpret_cast<const char*>(word), 4) >= 0 && socket->WriteFilebuf(body) >= 0 &&
                   socket->Write(end_of_stream, 4) >= 0;
    socket->Flush();
    if (!written || socket->closed) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
        return EXCHANGE_WRITE_FAILED;
    }
    int got = socket->GetLine(line, size, CLAMAV_REPLY_WAIT);
    if (got < 0 || (got == 0 && socket->closed)) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Read Permissions");
        line[0] = '\0';
        return EXCHANGE_READ_FAILED;
    }
    if (got == 0) line[0] = '\0';  // silent within the bound
    return EXCHANGE_REPLY;
}

// A parked session has nothing to say until asked: anything readable is the
// daemon's timeout notice or its close.
bool clamav_session_alive(Socket* socket) {
    if (socket->closed || socket->input_broken || socket->fd < 0 || socket->rbuf_len > 0) return false;
    struct pollfd watch = {socket->fd, POLLIN, 0};
    return poll(&watch, 1, 0) == 0;
}

// The newest live parked session; dead ones found on the way are closed.
Socket* clamav_pooled() {
    while (Socket* socket = clamavpool ? clamavpool->Find() : nullptr) {
        if (clamav_session_alive(socket)) return socket;
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: parked connection closed by the daemon, dropped");
        delete socket;
    }
    return nullptr;
}

// A connection from the pool, else a new one; `pooled` says which.
Socket* clamav_connection(const std::string& address, int port, int connect_timeout, bool* pooled) {
    Socket* socket = *pooled ? clamav_pooled() : nullptr;
    *pooled = socket != nullptr;
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "%s clam connection found in pool", socket ? "Idle" : "No");
    if (socket) return socket;
    socket = new_clam_socket(address.c_str(), port, connect_timeout);
    if (socket) putlog(LOG_DEBUG | LOG_ANTIVIRUS, "%s new clam connection", "Created");
    else putlog(LOG_ERROR | LOG_ANTIVIRUS, "%s new clam connection", "Failed to create");
    return socket;
}

// The verdict of clamd on the body; SCAN_ERROR covers every failure. The
// connection is parked again after a well-formed reply.
ScanReply clamav_scan(const std::string& address, int port, int connect_timeout, Filebuf* body) {
    char line[1024];
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool pooled = attempt == 0;  // the retry always takes a fresh connection
        std::unique_ptr<Socket> socket(clamav_connection(address, port, connect_timeout, &pooled));
        if (!socket) return ScanReply();
        Exchange result = clamav_exchange(socket.get(), body, line, sizeof line);
        ScanReply reply = result == EXCHANGE_REPLY ? clamav_reply_parse(line) : ScanReply();
        bool shaped = reply.verdict != SCAN_ERROR;
        if (result == EXCHANGE_REPLY)
            putlog(shaped ? LOG_DEBUG | LOG_ANTIVIRUS : LOG_ERROR | LOG_ANTIVIRUS, "ClamAV response: %s", line);
        if (shaped) {
            if (clamavpool) clamavpool->Add(socket.release());
            return reply;
        }
        // A parked session the daemon dropped just as it was taken fails on
        // first use; one fresh connection tells that apart from a daemon in
        // trouble.
        if (!pooled) return reply;
        putlog(LOG_ANTIVIRUS, "ClamAV: parked connection failed, retrying on a new one");
    }
    return ScanReply();
}

}  // namespace

Socket* new_clam_socket(const char* address, int port, int connect_timeout) {
    int fd = -1;
    if (address[0] == '/') {
        fd = scan_local_connect(address);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify that ClamAV is listening on %s", address);
            return nullptr;
        }
    } else {
        fd = net_connect(address, port, connect_timeout);
        if (fd < 1) {
            putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify that ClamAV is listening on %s:%d", address, port);
            return nullptr;
        }
    }
    scan_io_bound(fd, CLAMAV_REPLY_WAIT);
    Socket* socket = new Socket(fd);
    socket->PutSock("nIDSESSION\n");
    return socket;
}

ClamAV::ClamAV(const Item& item)
    : enabled(item.fields.at(ClamAVSection::RULE_ENABLED).int_value),
      comment(item.fields.at(ClamAVSection::RULE_COMMENT).text),
      ldap_profiles(item.fields.at(ClamAVSection::RULE_LDAP_PROFILES).string_list),
      profiles(item.fields.at(ClamAVSection::RULE_PROFILES).string_list),
      template_name(item.fields.at(ClamAVSection::RULE_TEMPLATE).text) {}

ClamAVSection::ClamAVSection() : Section("clamav", 0) {
    layout_check(global_fields);
    layout_check("rule", rule_fields);
    enabled = &fields[ENABLED].int_value;
    clamd_address = &fields[CLAMD_ADDRESS].text;
    clamd_port = &fields[CLAMD_PORT].int_value;
    template_name = &fields[TEMPLATE].text;
    processors.Add(clamav_respcheck, respcheck);
    processors.Add(clamav_buffcheck, buffcheck);
    if (!clamavpool) clamavpool = new ClamavPool();
    hooks.Add(clamav_configure, configure);
}

ClamAVSection::~ClamAVSection() = default;

void ClamAVSection::update() {
    rules.clear();
    if (Subsection* entries = subsection_get("rule"))
        for (const Item& item : entries->items) rules.emplace_back(item);
    // The next scan connects to the address now in force.
    if (clamavpool) clamavpool->Clean(1);
}

const ClamAV* ClamAVSection::find(CONNECTION_T* connection) const {
    return scan_rule_find(rules, *enabled, connection);
}

int ClamAVSection::check_match(CONNECTION_T* connection) const {
    std::shared_lock<Section> guard(lockable(this));
    if (!find(connection)) return 0;
    if (scan_cache_clean(connection)) {
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: cached file already checked for viruses");
        return 0;
    }
    return 1;
}

int ClamAVSection::check_and_block(CONNECTION_T* connection, Filebuf* body) const {
    std::string page, address;
    int port = 0;
    {
        std::shared_lock<Section> guard(lockable(this));
        const ClamAV* rule = find(connection);
        if (!rule) return 0;
        page = scan_template_choose(rule->template_name, *template_name);
        address = *clamd_address;
        port = *clamd_port;
    }
    ScanReply reply = clamav_scan(address, port, connection->ctimeout > 0 ? connection->ctimeout : 1, body);
    if (reply.verdict == SCAN_ERROR) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
        scan_outcome(connection, false);
        return 0;
    }
    scan_outcome(connection, true);
    if (reply.verdict == SCAN_CLEAN) {
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: no viruses found");
        return 0;
    }
    putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", reply.virus.c_str());
    return scan_block(connection, page, {"ClamAV", "ClamAV", reply.virus.c_str(), true, true});
}

int clamav_respcheck(CONNECTION_T* connection, Filebuf* body) {
    return clamav_section ? clamav_section->check_and_block(connection, body) : 0;
}

int clamav_buffcheck(CONNECTION_T* connection, Filebuf*) {
    return clamav_section ? clamav_section->check_match(connection) : 0;
}

int clamav_configure(void*, void*) {
    timers_add(global->timers, 60, 1, clamav_pool_cleanup, nullptr);
    return 0;
}

void clamav_pool_cleanup(void*) {
    if (!clamavpool) return;
    bool on = clamav_section && clamav_section->is_enabled();
    clamavpool->Clean(on ? 0 : 1);
}
