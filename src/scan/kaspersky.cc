// The Kaspersky client: the body goes to a temporary file, the daemon is told
// to scan it and answers with numbered lines until a verdict (220 clean, 230
// infected, 322 naming the virus). A daemon that stops answering is a failure.
#include "kaspersky.h"
#include "field.h"
#include "filebuf.h"
#include "interface_request.h"
#include "log.h"
#include "processors.h"
#include "scan_reply.h"
#include "socket.h"
#include "subsection.h"
#include <memory>
#include <shared_mutex>

// Has a local daemon scan a buffered response body and turns its answer into pass or block. The
// constructor registers two checks with the processors: one says whether the body must be
// buffered, the other scans it. Both find the matching rule under the section's shared lock. The
// scan then copies the template and socket path, drops the lock, connects, writes the body to a
// temporary file and talks to the daemon, so a slow scan holds up no update of the rules. A return
// of 0 lets the body pass, 1 means it was blocked.
KasperskySection* kaspersky_section = nullptr;

namespace {

// Ties each Global index to a setting's name and type; the constructor reads the fields by the
// same indexes, so enum and table must change together.
constexpr FieldSpec global_fields[] = {
    {KasperskySection::ENABLED, "enabled", FIELD_BOOL},
    {KasperskySection::TEMPLATE, "template", FIELD_STRING},
    {KasperskySection::SOCKET_PATH, "socket_path", FIELD_STRING},
};

constexpr FieldSpec rule_fields[] = {
    {KasperskySection::RULE_ENABLED, "enabled", FIELD_BOOL},
    {KasperskySection::RULE_COMMENT, "comment", FIELD_STRING},
    {KasperskySection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {KasperskySection::RULE_TEMPLATE, "template", FIELD_STRING},
};

// Locking changes the section's lock state, so the const methods need this cast to take a shared
// lock on themselves.
Section& lockable(const KasperskySection* section) { return *const_cast<KasperskySection*>(section); }

// Reads reply lines until a verdict; SCAN_ERROR when the daemon goes quiet
// or away first.
ScanReply kaspersky_exchange(Socket* socket, const std::string& path, int timeout) {
    ScanReply reply;
    std::string name;
    // Only the path crosses the socket, so the file must exist until the verdict has been read.
    socket->PutSock("SCAN xmQPRSTUWabcdefghi %s\r\n", path.c_str());
    char line[1024];
    for (;;) {
        // A reply starts out as SCAN_ERROR, so returning it untouched here reports a failed scan.
        if (!scan_reply_line(socket, "Kaspersky", line, sizeof line, timeout)) return reply;
        switch (kaspersky_step(line)) {
        case KASPERSKY_NEXT: continue;
        // The name arrives on its own line before the verdict, so it is held until then: "322 Foo"
        // stores "Foo" and a later 230 reports it. A 230 with no 322 before it gives an empty
        // name.
        case KASPERSKY_NAME: name = kaspersky_virus_name(line); continue;
        case KASPERSKY_INFECTED:
            reply.verdict = SCAN_VIRUS;
            reply.virus = name;
            return reply;
        case KASPERSKY_UNKNOWN:
            putlog(LOG_WARNING, "unknown response from Kaspersky daemon: %s", line);
            reply.verdict = SCAN_CLEAN;
            return reply;
        case KASPERSKY_CLEAN: reply.verdict = SCAN_CLEAN; return reply;
        }
    }
}

}  // namespace

Kaspersky::Kaspersky(const Item& item)
    : enabled(item.fields.at(KasperskySection::RULE_ENABLED).int_value),
      comment(item.fields.at(KasperskySection::RULE_COMMENT).text),
      profiles(item.fields.at(KasperskySection::RULE_PROFILES).string_list),
      template_name(item.fields.at(KasperskySection::RULE_TEMPLATE).text) {}

KasperskySection::KasperskySection() : Section("kaspersky", 0) {
    layout_check(global_fields);
    layout_check("rule", rule_fields);
    enabled = &fields[ENABLED].int_value;
    template_name = &fields[TEMPLATE].text;
    socket_path = &fields[SOCKET_PATH].text;
    processors.Add(kaspersky_respcheck, respcheck);
    processors.Add(kaspersky_buffcheck, buffcheck);
}

KasperskySection::~KasperskySection() = default;

void KasperskySection::update() {
    // Rebuilding the list invalidates every pointer find has returned.
    rules.clear();
    if (Subsection* entries = subsection_get("rule"))
        for (const Item& item : entries->items) rules.emplace_back(item);
}

// The result points into rules, so callers use it only while they hold the lock.
const Kaspersky* KasperskySection::find(CONNECTION_T* connection) const {
    return scan_rule_find(rules, *enabled, connection);
}

int KasperskySection::check_match(CONNECTION_T* connection) const {
    std::shared_lock<Section> guard(lockable(this));
    return scan_buffer_wanted(find(connection) != nullptr, connection);
}

int KasperskySection::check_and_block(CONNECTION_T* connection, Filebuf* body) const {
    std::string page, path;
    {
        std::shared_lock<Section> guard(lockable(this));
        const Kaspersky* rule = find(connection);
        if (!rule) return 0;
        page = scan_template_choose(rule->template_name, *template_name);
        path = *socket_path;
    }
    // Connecting comes before the file is written, so an unreachable daemon costs no copy of the
    // body.
    int fd = scan_local_connect(path);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Kaspersky daemon failed");
        return scan_failed(connection, "error checking file for viruses");
    }
    int timeout = scan_timeout(connection);
    std::unique_ptr<Socket> socket = scan_daemon_socket(fd, timeout);
    ScanReply reply;
    {
        // The block bounds the file's life: it is removed at the closing brace, after the exchange
        // and QUIT.
        ScanTempFile file("Kaspersky", body, 0600);
        if (!file.ok()) return scan_failed(connection, "error checking file for viruses");
        reply = kaspersky_exchange(socket.get(), file.path(), timeout);
        socket->PutSock("QUIT\r\n");
    }
    socket.reset();
    // The null virus is filled in from the reply by scan_verdict_apply; the flags leave FILTER and
    // REASON alone but set the log codes.
    return scan_verdict_apply(connection, reply, page, "no viruses detected by Kaspersky",
                              {"Kaspersky", "Kaspersky", nullptr, false, true});
}

int kaspersky_respcheck(CONNECTION_T* connection, Filebuf* body) {
    if (!kaspersky_section || isthis_interface_request(connection)) return 0;
    return kaspersky_section->check_and_block(connection, body);
}

int kaspersky_buffcheck(CONNECTION_T* connection, Filebuf* body) {
    (void)body;
    if (!kaspersky_section || isthis_interface_request(connection)) return 0;
    return kaspersky_section->check_match(connection);
}
