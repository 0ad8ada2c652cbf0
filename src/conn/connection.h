// The record of one client connection and of the request it is serving.
// Plug-ins are compiled against this declaration, so member order matters.
#ifndef QUORVANEL_CONNECTION_H
#define QUORVANEL_CONNECTION_H
#include "accesslog.h"
#include "hold_share.h"
#include "stringlist.h"
#include "transfer_pace.h"
#include "variables.h"
#include <cstdint>
#include <ctime>
#include <string>

class Socket;
class Filebuf;
class Stats;
struct HEADER;
struct CACHEMAP;
struct HTMLStream;
struct url_command_t;

enum ConnFlag : uint32_t {
    CONN_BUFFERED = 0x1,
    CONN_REVALIDATE = 0x2,
    CONN_VALIDATED = 0x4,
    CONN_STORING = 0x8,
    CONN_UPSTREAM_AUTH = 0x10,
    CONN_OFFLINE = 0x20,
    CONN_PROCESS = 0x40,
    CONN_POOLED_SERVER = 0x80,
    CONN_LIMIT_CACHED = 0x100,
    CONN_PREFETCH = 0x200,
    CONN_ASKED_ENCODING = 0x400,
    CONN_TRANSFER_FAILED = 0x800,
    CONN_HTTPS = 0x1000,
    CONN_TLS_SERVER = 0x2000,
    CONN_CLIENT_GONE = 0x4000,
    CONN_ICAP_RESPONSE = 0x8000,
    CONN_NO_BODY = 0x10000,
    CONN_NO_CACHE_STORE = 0x20000,
    CONN_DIRECT_POST = 0x40000,
    CONN_SCANNED = 0x80000,         // a virus scanner checked the body and found it clean
    CONN_SCAN_FAILED = 0x100000,    // a virus scanner was asked and could not answer
    CONN_CONTINUE_SENT = 0x200000,  // the client had its interim 100 for this request
};

enum ForwardMode : int {
    FORWARD_HTTP = 0,
    FORWARD_SOCKS4 = 1,
    FORWARD_SOCKS5 = 2,
    FORWARD_CONNECT = 3,
    FORWARD_DIRECT = 4,
};

enum Permission : uint32_t {
    PERM_INTERFACE = 0x1,
    PERM_PROXY = 0x2,
    PERM_TRANSPARENT = 0x4,
    PERM_HOST_HEADER = 0x8,
    PERM_CONNECT = 0x10,
    PERM_BYPASS = 0x20,
    PERM_URL_COMMANDS = 0x40,
};

enum Bypass : uint32_t {
    BYPASS_URL_FILTER = 0x1,
    BYPASS_HEADER_FILTER = 0x2,
    BYPASS_MIME_FILTER = 0x4,
    BYPASS_REDIRECT = 0x8,
    BYPASS_COOKIE_FILTER = 0x10,
    BYPASS_REWRITE = 0x20,
    BYPASS_EXTERNAL = 0x40,
    BYPASS_FORWARD = 0x80,
    BYPASS_KEYWORD_FILTER = 0x100,
    BYPASS_DNSBL = 0x200,
    BYPASS_LIMITS = 0x400,
    BYPASS_ANTIVIRUS = 0x800,
    BYPASS_ICAP = 0x1000,
    BYPASS_URL_BLACKLIST = 0x2000,
};

enum { CATEGORY_COUNT = 32 };

struct CONNECTION_T {
    int thread_slot = 0;
    unsigned client_id = 0;
    uint32_t flags = 0;
    uint32_t access_flags = 0;
    Socket* client = nullptr;
    Socket* server = nullptr;
    int prefetch_depth = 0;
    int auth_state = 0;
    char* client_ip = nullptr;
    int listen_port = 0;
    char* interface_ip = nullptr;
    int requests = 0;
    int keepalive = -1;
    int server_keepalive = -1;
    time_t buffer_deadline = 0;
    uint64_t bytes_in = 0;            // 64-bit: bodies beyond 4 GiB are counted right
    int64_t transfer_allowance = -1;
    uint64_t request_length = 0;
    // A chunked request body relayed after its start was read into `body`:
    // the unread data of the chunk that read stopped in (0: none).
    uint64_t upload_chunk_left = 0;
    int64_t upload_limit = -1;
    char* proxy_authorization = nullptr;
    char* forward_host = nullptr;
    int forward_port = 0;
    int forward_mode = FORWARD_DIRECT;
    char* user = nullptr;
    char* auth_user = nullptr;
    char* auth_challenge = nullptr;
    char* ldap_dn = nullptr;
    StringList ldap_profiles;
    char* forward_user = nullptr;
    char* forward_password = nullptr;
    char* forward_domain = nullptr;
    std::string interface_user;
    std::string interface_password;
    // The form token of the web interface page being answered: set by its
    // dispatch once the login is settled, written into the page's changing
    // forms and links, and compared with the token a change carries.
    std::string interface_token;
    uint32_t permissions = 0;
    uint32_t bypass = 0;
    url_command_t** url_commands = nullptr;
    StringList profiles;
    CACHEMAP* cachemap = nullptr;
    // What the cache lookup of a hit read of `cachemap` under the cache lock,
    // so that the answer does not take the lock again. `taken` only while
    // `cachemap` is the object looked up and nothing of this request has
    // changed it (revalidation, storing and letting go clear it).
    struct CachedAnswer {
        bool taken = false;
        bool finished = false;  // written whole and no longer written
        std::string header_text;
        time_t stored = 0;
        unsigned flags = 0;
        uint32_t body_size = 0;
    } cached_answer;
    HEADER* header = nullptr;
    HEADER* rheader = nullptr;
    Filebuf* body = nullptr;
    HTMLStream* htmlstream = nullptr;
    VARIABLES variables;
    LogEntry log_entry;
    Stats* atom = nullptr;
    int auth_scheme = 0;
    int category_scores[CATEGORY_COUNT];
    // Set once the request's host has been looked up, found or not: a site
    // the category service does not know is asked once per request, not at
    // every profile pass. Reset with the scores.
    bool category_looked_up = false;
    uint32_t pool_owner = (uint32_t)-1;
    int ctimeout = 60;
    int timeout = 60;
    int keeptimeout = 60;
    // Accepted from a listener and counted among the admitted clients until
    // net_close; internal fetches are not.
    bool admitted = false;
    // The request body's share of the budget of bodies held to go again;
    // given back when the body goes at the end of the request.
    HoldShare held_share;
    // The pace the request's body must keep, across every transfer that
    // reads it from the client; the road gives it its rule as the request
    // begins (none: the body keeps no pace), the worker clears it after.
    TransferPace request_pace;
    // The answer went before all the client sent was read: the connection
    // ends with it, and net_close drains the client before the close.
    bool input_unread = false;
};

// A record with every default; never null.
CONNECTION_T* connection_new();
void connection_free(CONNECTION_T* connection);
// Closes the client connection and frees the record. One whose input was
// left unread lingers first (Socket::Linger), so that the answer is not lost
// to the reset a close on unread bytes brings.
void net_close(CONNECTION_T* connection);
// Marks the request as answered before its input was all read (a refusal
// of a line, header or body, a body whose sending stopped): the connection
// is not kept for another request, and its close lets the client finish.
void connection_input_left_unread(CONNECTION_T* connection);
// Whether the client's input was left unread: marked so, or cut by a line
// the client socket could not take.
bool connection_input_unread(const CONNECTION_T* connection);

// The connection's timeout bounds each write to its client and to its
// server as it bounds their reads: called whenever either changes.
void connection_write_timeouts_apply(CONNECTION_T* connection);

// The client's descriptor for a wait on its behalf to watch (a name lookup
// ends when that client hangs up); -1 without a client socket, as for an
// internal fetch, or once it is closed.
int connection_watch_fd(const CONNECTION_T* connection);
// The client's address as log lines give it, "-" when there is none.
const char* connection_client_name(const CONNECTION_T* connection);

// The Accept-Encoding the client sent. The request's own header may have
// been changed for the server, but compressing towards the client follows
// what the client said. Null when it named none.
const char* client_accept_encoding(CONNECTION_T* connection);

// Sending on the connection's sockets and moving bodies between them come
// with the record, for every part that holds a connection.
#include "connection_transfer.h"
// The connection's side of the thread table's hand-over (ThreadHandover):
// its client id, the slot that serves it (set under threadlistlock, so it
// neither locks nor logs), a connection no worker could take (client socket
// marked failed, then closed), the performance log's count of handled
// connections, and the client's address for log lines.
unsigned int handover_client_id(const CONNECTION_T* connection);
void handover_set_slot(CONNECTION_T* connection, int slot);
void handover_refuse(CONNECTION_T* connection);
void handover_counted(unsigned int client_id);
const char* handover_peer(const CONNECTION_T* connection);

#endif
