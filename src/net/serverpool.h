// Idle server connections kept for reuse, keyed by scheme, host, port,
// credentials, TLS and owner: SERVERPOOL_SHARED entries serve any request, any
// other owner is the client_id of the one client connection they belong to.
#ifndef QUORVANEL_SERVERPOOL_H
#define QUORVANEL_SERVERPOOL_H
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Socket;

constexpr unsigned SERVERPOOL_SHARED = (unsigned)-1;
constexpr int SERVERPOOL_CLEAN_INTERVAL = 10;  // seconds between cleaning passes

// One pooled connection; the pool owns the socket while it is pooled.
struct serverpool_t {
    std::unique_ptr<Socket> socket;
    uint32_t added = 0;  // when it was pooled
    std::string scheme;
    std::string host;
    std::optional<std::string> user;  // credentials it was opened with
    std::optional<std::string> password;
    int32_t port = 0;
    uint32_t owner = SERVERPOOL_SHARED;
    // The connection speaks TLS: only a request that wants TLS may take it,
    // and a request that wants TLS never gets a plain one.
    bool tls = false;

    ~serverpool_t();
};

// Bounds of the pool until the general section sets its own.
constexpr int SERVERPOOL_DEFAULT_SIZE = 100;
constexpr int SERVERPOOL_DEFAULT_TIMEOUT = 60;  // seconds

class ServerPool {
public:
    std::mutex mutex;                // guards entries and warn_level
    std::list<serverpool_t> entries; // oldest first

    ServerPool() = default;
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // The most idle connections kept, and the seconds a shared one may stay
    // idle. Set by the general section whenever its values change; read on
    // every use, so a change counts from the next Add or cleaning pass.
    void limits_set(int size, int timeout);
    int size_limit_get() const { return size_limit; }
    int idle_timeout_get() const { return idle_timeout; }

    // Parks an idle connection (the pool takes the socket); a socket whose
    // peer has gone is deleted instead. A full pool drops its oldest entry.
    // The entry is marked TLS when the socket runs a TLS session, so no
    // caller can file an encrypted connection as a plain one.
    void Add(Socket* socket, const char* scheme, const char* host, int port, const char* user,
             const char* password, unsigned owner);
    // Takes a matching idle connection out of the pool; NULL when none.
    // tls: the caller wants a connection with a TLS session (else a plain one).
    Socket* Find(const char* scheme, const char* host, int port, const char* user, const char* password,
                 unsigned owner, bool tls = false);
    // Closes every pooled connection of a private owner; the count closed.
    int CloseMyTunnel(unsigned owner);
    // Closes expired and surplus shared entries, or all shared ones when
    // force is set. CleanUnlocked is for callers holding the mutex.
    void Clean(int force);
    void CleanUnlocked(int force);

private:
    std::atomic<int> size_limit{SERVERPOOL_DEFAULT_SIZE};
    std::atomic<int> idle_timeout{SERVERPOOL_DEFAULT_TIMEOUT};
};

// Entry count at which the last pool-size warning was logged; 0 after each
// cleaning pass. Guarded by the global pool's mutex.
extern int warn_level;

// Service-thread body: cleans the global pool every SERVERPOOL_CLEAN_INTERVAL seconds.
void* serverpool_clean(void* unused);
// Closes every idle connection of the global pool (fd_failure's server step).
void serverpool_clean_forced();

#endif
