// Idle LDAP handles kept per directory domain, oldest first, so that
// successive checks and searches reuse a connection and its bind. A handle
// taken out belongs to the taker until it is put back or unbound.
#ifndef QUORVANEL_LDAP_POOL_H
#define QUORVANEL_LDAP_POOL_H
#include <cstddef>
#include <ctime>
#include <list>
#include <mutex>
#include <string>

struct ldap;

// States of a pooled handle: what its last bind was. User-bound handles have
// a state of their own, so that a service search never takes a handle bound
// with a user's identity.
enum LdapPoolState { LDAP_STATE_FAILED = 0, LDAP_STATE_USER = 1, LDAP_STATE_SERVICE = 2 };

// One idle handle; owned by the pool while listed.
struct ldappool_t {
    ldap* ld = nullptr;
    time_t added = 0;
    std::string domain;
    int state = LDAP_STATE_FAILED;
};

class LdapPool {
public:
    std::mutex lock;                     // guards connections; no bind or search runs under it
    std::list<ldappool_t*> connections;  // oldest first

    // capacity: most idle handles; 0 pools nothing (handles are unbound).
    explicit LdapPool(size_t capacity);
    ~LdapPool();
    LdapPool(const LdapPool&) = delete;
    LdapPool& operator=(const LdapPool&) = delete;

    // Appends the handle, dropping the oldest entry first when full.
    void Add(ldap* ld, const char* domain, int state);
    // Takes out the oldest handle of the domain (any, for NULL; without case)
    // whose state is at least min_state; none when no entry qualifies.
    ldap* Find(const char* domain, int min_state);
    void Clean(int force);
    // Drops every entry when force is 1, else those added age seconds or more
    // before now and those beyond the capacity; the caller holds the lock.
    void CleanUnlocked(int force);
    void CleanAt(int force, time_t now, int age);
    size_t capacity() const { return limit; }

private:
    size_t limit;
};

// The process's pool, made by whichever runs first of the configure hook and
// the section's update(); it lives for the whole process.
extern LdapPool* ldappool;
// Creates the pool (capacity MAXTHREADS/20) unless it exists.
LdapPool* ldappool_create();

// Unbinds a handle; none does nothing.
void ldap_handle_close(ldap* ld);

#endif
