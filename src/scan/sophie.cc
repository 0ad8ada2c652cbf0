// The Sophie client. Over a local socket the daemon gets the temporary
// file's path and reads it itself, so the file is opened to the socket's
// group only; over TCP it gets the name and size, answers "OK" and is sent
// the content. Every reply is awaited for at most the read timeout.
#include "sophie.h"
#include "field.h"
#include "filebuf.h"
#include "log.h"
#include "net_connect.h"
#include "processors.h"
#include "scan_reply.h"
#include "socket.h"
#include "subsection.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

// Has the Sophie daemon scan a buffered body and turns its answer into a verdict on the
// connection. The section's constructor registers the two free functions at the end, which reach
// the section through sophie_section and answer 0 while it is null. check_match decides on
// buffering; check_and_block picks the rule, copies the settings under the shared lock, then runs
// sophie_local or sophie_tcp with the lock released. Both give a ScanReply, default-constructed
// when a step fails, to scan_verdict_apply.
SophieSection* sophie_section = nullptr;

namespace {

// The enumerator in each entry is also the index by which the constructor takes the field from
// fields, so a new setting needs both.
constexpr FieldSpec global_fields[] = {
    {SophieSection::ENABLED, "enabled", FIELD_BOOL},     {SophieSection::SOCKET_PATH, "socket_path", FIELD_STRING},
    {SophieSection::HOST, "host", FIELD_STRING},         {SophieSection::PORT, "port", FIELD_INT, FIELD_PORT},
    {SophieSection::TEMPLATE, "template", FIELD_STRING},
};

constexpr FieldSpec rule_fields[] = {
    {SophieSection::RULE_ENABLED, "enabled", FIELD_BOOL},
    {SophieSection::RULE_COMMENT, "comment", FIELD_STRING},
    {SophieSection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {SophieSection::RULE_TEMPLATE, "template", FIELD_STRING},
};

// The const methods need this to take the section lock, since locking changes the mutex inside the
// section.
Section& lockable(const SophieSection* section) { return *const_cast<SophieSection*>(section); }

// Lets the daemon behind the socket read the file: readable by the group
// that owns the socket path, by nobody else.
void sophie_share_with_socket_group(const std::string& file, const std::string& socket_path) {
    struct stat owner;
    if (stat(socket_path.c_str(), &owner) != 0) return;
    // A uid of -1 leaves the owner as it is. The group must change before the mode does, or the
    // file's former group could read it for a moment.
    if (chown(file.c_str(), (uid_t)-1, owner.st_gid) != 0) {
        putlog(LOG_WARNING | LOG_ANTIVIRUS, "Sophie: [system: chown:%d:%s], temporary file kept private to the proxy",
               errno, strerror(errno));
        return;
    }
    chmod(file.c_str(), 0640);
}

// Connects before the temporary file is made, so an absent daemon costs no copy of the body. The
// file object must stay in scope until the reply is in, because the daemon opens the path itself.
ScanReply sophie_local(const std::string& path, Filebuf* body, int timeout) {
    int fd = scan_local_connect(path);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Sophie daemon failed");
        return ScanReply();
    }
    std::unique_ptr<Socket> socket = scan_daemon_socket(fd, timeout);
    ScanTempFile file("Sophie", body, 0600);
    if (!file.ok()) return ScanReply();
    sophie_share_with_socket_group(file.path(), path);
    std::string request = file.path() + "\n";
    if (socket->Write(request.c_str(), int(request.size())) < 0) putlog(LOG_ANTIVIRUS, "cann't write into socket");
    socket->Flush();
    char reply[512];
    // One byte is held back for the terminator: at most 511 bytes are read, so reply[got] is at
    // worst reply[511].
    int got = socket->Read(reply, sizeof reply - 1, timeout);
    if (got <= 0) {
        scan_no_reply("Sophie", timeout);
        return ScanReply();
    }
    reply[got] = '\0';
    // Keeps the first line only. Without a newline, strcspn gives the text's length and this
    // rewrites the terminator.
    reply[strcspn(reply, "\n")] = '\0';
    return sophie_reply_parse(reply, false);
}

// Sends the file's content; false when it cannot be read or sent.
bool sophie_send_file(Socket* socket, const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "cannot open file");
        return false;
    }
    char piece[512];
    ssize_t n;
    bool sent = true;
    while (sent && (n = read(fd, piece, sizeof piece)) > 0) sent = socket->Write(piece, int(n)) >= 0;
    close(fd);
    socket->Flush();
    // n is 0 only at the end of the file; a read error leaves -1 and a failed write leaves the
    // size of the last piece. closed is tested after the flush, so that a connection found closed
    // by then counts as a failure too.
    return sent && n == 0 && !socket->closed;
}

ScanReply sophie_tcp(const SophieAddress& where, Filebuf* body, int connect_timeout, int timeout) {
    int fd = net_connect(where.address.c_str(), where.port, connect_timeout);
    // Tested ahead of the general failure so that the log tells an unknown host name from a failed
    // connection.
    if (fd == NET_NOT_RESOLVED) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "Unknown host %s \n", where.address.c_str());
        return ScanReply();
    }
    if (fd < 1) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Sophie failed");
        return ScanReply();
    }
    std::unique_ptr<Socket> socket = scan_daemon_socket(fd, timeout);
    ScanTempFile file("Sophie", body, 0600);
    if (!file.ok()) return ScanReply();
    struct stat info;
    // The announced size is that of the file on disk, the same file sophie_send_file reads
    // afterwards.
    if (stat(file.path().c_str(), &info) != 0) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "Sophie: [system: stat:%d:%s], cannot size temporary file", errno,
               strerror(errno));
        return ScanReply();
    }
    // Only the last path component is sent, as the directory means nothing to a remote daemon:
    // /tmp/abc with 1200 bytes is announced as "abc/1200".
    const char* name = strrchr(file.path().c_str(), '/');
    name = name ? name + 1 : file.path().c_str();
    socket->PutSock("%s/%lld\n", name, (long long)info.st_size);
    char line[256];
    // Only the first two characters count, so a line end or further text after OK is accepted. The
    // content must not be sent before this answer.
    if (socket->GetLine(line, sizeof line, timeout) <= 0 || strncmp(line, "OK", 2) != 0) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "'OK' not returned from Sophie");
        return ScanReply();
    }
    if (!sophie_send_file(socket.get(), file.path())) return ScanReply();
    if (!scan_reply_line(socket.get(), "Sophie", line, sizeof line, timeout)) return ScanReply();
    return sophie_reply_parse(line, true);
}

}  // namespace

// A configured socket path wins, and host and port are then ignored.
SophieAddress sophie_address(const std::string& socket_path, const std::string& host, int port) {
    SophieAddress where;
    if (!socket_path.empty()) {
        where.address = socket_path;
        return where;
    }
    where.address = host;
    where.port = port;
    return where;
}

Sophie::Sophie(const Item& item)
    : enabled(item.fields.at(SophieSection::RULE_ENABLED).int_value),
      comment(item.fields.at(SophieSection::RULE_COMMENT).text),
      profiles(item.fields.at(SophieSection::RULE_PROFILES).string_list),
      template_name(item.fields.at(SophieSection::RULE_TEMPLATE).text) {}

SophieSection::SophieSection() : Section("sophie", 0) {
    layout_check(global_fields);
    layout_check("rule", rule_fields);
    // These pointers lead into fields, so values later stored in place are seen without another
    // lookup; the elements must not move while the section lives.
    enabled = &fields[ENABLED].int_value;
    socket_path = &fields[SOCKET_PATH].text;
    host = &fields[HOST].text;
    port = &fields[PORT].int_value;
    template_name = &fields[TEMPLATE].text;
    processors.Add(sophie_respcheck, respcheck);
    processors.Add(sophie_buffcheck, buffcheck);
}

SophieSection::~SophieSection() = default;

// Rebuilds the list from nothing, so a missing "rule" subsection leaves no rules. It takes no lock
// itself, and it invalidates every pointer find has returned.
void SophieSection::update() {
    rules.clear();
    if (Subsection* entries = subsection_get("rule"))
        for (const Item& item : entries->items) rules.emplace_back(item);
}

// The caller must hold the section lock for as long as it uses the returned rule, which points
// into rules.
const Sophie* SophieSection::find(CONNECTION_T* connection) const {
    return scan_rule_find(rules, *enabled, connection);
}

int SophieSection::check_match(CONNECTION_T* connection) const {
    std::shared_lock<Section> guard(lockable(this));
    return scan_buffer_wanted(find(connection) != nullptr, connection);
}

int SophieSection::check_and_block(CONNECTION_T* connection, Filebuf* body) const {
    std::string page;
    SophieAddress where;
    {
        // The lock covers only the choice of rule and the copying of page and address. Held during
        // the scan, it would keep a configuration update waiting for as long as the daemon takes.
        std::shared_lock<Section> guard(lockable(this));
        const Sophie* rule = find(connection);
        if (!rule) return 0;
        page = scan_template_choose(rule->template_name, *template_name);
        where = sophie_address(*socket_path, *host, *port);
    }
    int timeout = scan_timeout(connection);
    ScanReply reply = where.local() ? sophie_local(where.address, body, timeout)
                                    : sophie_tcp(where, body, scan_connect_timeout(connection), timeout);
    return scan_verdict_apply(connection, reply, page,
                              where.local() ? "no viruses detected by Sophie" : "No virus Found",
                              {"Sophie", "Sophie", nullptr, false, false});
}

int sophie_respcheck(CONNECTION_T* connection, Filebuf* body) {
    return sophie_section ? sophie_section->check_and_block(connection, body) : 0;
}

// The decision rests on the connection alone; the body is not looked at.
int sophie_buffcheck(CONNECTION_T* connection, Filebuf* body) {
    (void)body;
    return sophie_section ? sophie_section->check_match(connection) : 0;
}
