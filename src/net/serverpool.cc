// The server connection pool: one list under one mutex, walked oldest first.
// Sockets are deleted while the mutex is held, so a connection is never
// handed out and closed at the same time.
#include "serverpool.h"
#include "compat.h"
#include "fatal.h"
#include "global.h"
#include "log.h"
#include "performance_log.h"
#include "socket.h"
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

int warn_level = 0;

namespace {

const char* owner_kind(unsigned owner) { return owner == SERVERPOOL_SHARED ? "common" : "private"; }

// Entries hold texts, so a missing one from a caller is kept as empty.
const char* text_or_empty(const char* text) { return text ? text : ""; }

// Null and "" stay distinct here: null becomes an empty optional, "" a stored empty text, and
// entry_matches treats the two as different users.
std::optional<std::string> optional_text(const char* text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

void stats_count(const char* name) {
    if (global) global->stats.Increment("connection pool", name);
}

// scheme and host must not be null, since strcasecmp reads them; Add and Find pass both through
// text_or_empty first.
bool entry_matches(const serverpool_t& entry, const char* scheme, const char* host, int port, const char* user,
                   const char* password, unsigned owner, bool tls) {
    if (entry.owner != owner || entry.tls != tls) return false;
    // A null user matches only an entry stored without one. User names are compared without regard
    // to case, the password below exactly.
    if (user ? !entry.user || strcasecmp(entry.user->c_str(), user) != 0 : entry.user.has_value()) return false;
    // Passwords are compared only when both sides have one. Otherwise a user on either side rules
    // the entry out: "bob" without a password does not match even an entry stored for "bob"
    // without a password.
    if (password && entry.password) {
        if (*entry.password != password) return false;
    } else if (user || entry.user) {
        // Credentials that cannot be compared never match.
        return false;
    }
    return strcasecmp(entry.scheme.c_str(), scheme) == 0 && strcasecmp(entry.host.c_str(), host) == 0 &&
           entry.port == port;
}

// Drops unread input and unsent output alike, so no bytes of one exchange reach the next user of
// the connection.
void empty_buffers(Socket* socket) {
    socket->Clear(0);
    socket->Clear(1);
}

}  // namespace

// Defined here because the header only declares Socket, and deleting one through unique_ptr needs
// the complete class.
serverpool_t::~serverpool_t() = default;

void ServerPool::limits_set(int size, int timeout) {
    size_limit = size;
    idle_timeout = timeout;
}

void ServerPool::Add(Socket* socket, const char* scheme, const char* host, int port, const char* user,
                     const char* password, unsigned owner) {
    scheme = text_or_empty(scheme);
    host = text_or_empty(host);
    putlog(LOG_DEBUG | LOG_NETWORK, "adding %s socket [%d] to pool: %s:%d", owner_kind(owner), (int)owner, host,
           port);
    if (socket) empty_buffers(socket);
    // Must come before the lock below: CloseMyTunnel takes the same mutex, which is not recursive.
    // A private owner's earlier connection is closed, so the new one replaces it.
    CloseMyTunnel(owner);
    if (socket && (socket->closed || socket->input_broken)) {
        delete socket;
        socket = nullptr;
    }

    std::lock_guard<std::mutex> guard(mutex);
    const int n = (int)entries.size();
    bool warn = false;
    if (n >= size_limit && !entries.empty()) {
        entries.pop_front();
        // Warns once per entry count between cleaning passes. With a limit of 100, the first Add
        // that finds 100 entries sets warn_level to 100 and warns; later ones that find 100 stay
        // silent until a pass resets it to 0.
        if (n != warn_level) {
            warn_level = n;
            warn = true;
        }
    }
    if (!socket) return;
    serverpool_t& entry = entries.emplace_back();
    entry.socket.reset(socket);
    entry.added = (uint32_t)time(nullptr);
    entry.scheme = scheme;
    entry.host = host;
    entry.user = optional_text(user);
    entry.password = optional_text(password);
    entry.port = port;
    entry.owner = owner;
    entry.tls = socket->ssl != 0;
    // The password is never shown, not even its length.
    if (warn)
        putlog(LOG_ADVICE,
               "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could report problems, "
               "consider increasing this, else reduce Connection Pool Timeout",
               n, scheme, text_or_empty(user), "********", host, port);
}

// The oldest match wins. Age is not checked here, so an entry past its timeout can still be handed
// out until a cleaning pass removes it.
Socket* ServerPool::Find(const char* scheme, const char* host, int port, const char* user, const char* password,
                         unsigned owner, bool tls) {
    scheme = text_or_empty(scheme);
    host = text_or_empty(host);
    std::unique_ptr<Socket> found;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (!entry_matches(*it, scheme, host, port, user, password, owner, tls)) continue;
            // The socket is moved out before the erase, which would otherwise delete it along with
            // its entry.
            found = std::move(it->socket);
            entries.erase(it);
            break;
        }
    }
    if (!found) {
        stats_count("miss");
        putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: miss[%s]: %s://%s:*@%s:%d", owner_kind(owner), scheme,
               text_or_empty(user), host, port);
        return nullptr;
    }
    if (performance_log) performance_log->set_connection_pool_hit(1);
    empty_buffers(found.get());
    stats_count("hit");
    putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: hit[%s]: %s://%s:*@%s:%d", owner_kind(owner), scheme,
           text_or_empty(user), host, port);
    // Ownership passes to the caller, who must delete the socket or give it back through Add.
    return found.release();
}

int ServerPool::CloseMyTunnel(unsigned owner) {
    // Shared entries belong to no single client, so this call leaves them alone.
    if (owner == SERVERPOOL_SHARED) return 0;
    std::lock_guard<std::mutex> guard(mutex);
    int removed = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->owner == owner) {
            // Erasing the entry deletes its socket, which closes the descriptor; erase returns the
            // next entry to look at.
            it = entries.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

void ServerPool::Clean(int force) {
    std::lock_guard<std::mutex> guard(mutex);
    CleanUnlocked(force);
}

void ServerPool::CleanUnlocked(int force) {
    const uint32_t now = (uint32_t)time(nullptr);
    // Both limits are read once, so a concurrent limits_set cannot change them halfway through the
    // pass.
    const int size = size_limit;
    const int64_t timeout = idle_timeout;
    if (entries.empty()) {
        if (performance_log) performance_log->set_connection_pool_size(0);
        warn_level = 0;
        return;
    }
    int visited = 0;
    int removed = 0;
    for (auto it = entries.begin(); it != entries.end(); ++visited) {
        const bool shared = it->owner == SERVERPOOL_SHARED;
        // Private entries stay whatever their age, even when force is set. The sum is made in 64
        // bits so that it cannot wrap: added at 1000 with a timeout of 60, an entry is kept at
        // 1059 and removed at 1060.
        if (shared && (int64_t(now) >= int64_t(it->added) + timeout || visited > size || force)) {
            it = entries.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    // The gauge shows the connections that stay idle after the pass.
    if (performance_log) performance_log->set_connection_pool_size(entries.size());
    putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections", removed, visited);
    warn_level = 0;
}

void* serverpool_clean(void*) {
    for (;;) {
        // Sleeps first, so the first pass comes one interval after the thread starts. The pointers
        // are tested on each round, so the thread may start before the pool exists.
        sleep(SERVERPOOL_CLEAN_INTERVAL);
        if (global && global->serverpool) global->serverpool->Clean(0);
    }
    return nullptr;
}

// Running out of descriptors closes every idle shared server connection.
void serverpool_clean_forced() {
    // Clean locks the pool's mutex, so a thread already holding it must not call this.
    if (global && global->serverpool) global->serverpool->Clean(1);
}
