// The LDAP connection pool: idle bound handles by domain and state.
#include "ldap_pool.h"
#include "log.h"
#include "settings.h"
#include <ldap.h>
#include <strings.h>

// Keeps bound handles for reuse, oldest at the front. Add takes ownership of a handle and Find
// gives it up again by removing the entry, so a handle is used by one borrower at a time and must
// come back through Add or be closed. A single mutex guards the list.
LdapPool* ldappool = nullptr;

namespace {

void entry_drop(ldappool_t* entry) {
    ldap_handle_close(entry->ld);
    delete entry;
}

}  // namespace

// The library's unbind also frees the handle, bound or not, so it must not be used afterwards.
void ldap_handle_close(ldap* ld) {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

LdapPool* ldappool_create() {
    // Made once for the process; the start-up makes it before any worker
    // asks, and the once-flag keeps a late first caller safe as well.
    static std::once_flag made;
    std::call_once(made, [] {
        // One place for every 20 threads: 200 threads give 10, and fewer than 20 give 0, which
        // turns pooling off.
        if (!ldappool) ldappool = new LdapPool(MAXTHREADS > 0 ? (size_t)(MAXTHREADS / 20) : 0);
    });
    return ldappool;
}

LdapPool::LdapPool(size_t capacity) : limit(capacity) {}

LdapPool::~LdapPool() {
    for (ldappool_t* entry : connections) entry_drop(entry);
}

void LdapPool::Add(ldap* ld, const char* domain, int state) {
    if (!ld) return;
    // A pool without room keeps nothing: the handle goes at once.
    if (limit == 0) {
        ldap_handle_close(ld);
        return;
    }
    auto* entry = new ldappool_t;
    entry->ld = ld;
    entry->added = time(nullptr);
    entry->domain = domain ? domain : "";
    entry->state = state;
    std::lock_guard<std::mutex> guard(lock);
    // Makes room before the append, so the list never grows past limit here.
    while (!connections.empty() && connections.size() >= limit) {
        entry_drop(connections.front());
        connections.pop_front();
    }
    connections.push_back(entry);
}

ldap* LdapPool::Find(const char* domain, int min_state) {
    std::lock_guard<std::mutex> guard(lock);
    if (connections.empty()) return nullptr;
    putlog(LOG_DEBUG, "ldap: pool size: %d", (int)connections.size());
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        ldappool_t* entry = *it;
        // min_state is a lower bound, so a handle in a higher state serves as well; a null domain
        // matches every entry.
        if (!entry->ld || entry->state < min_state) continue;
        if (domain && strcasecmp(entry->domain.c_str(), domain) != 0) continue;
        ldap* ld = entry->ld;
        connections.erase(it);
        delete entry;
        return ld;
    }
    return nullptr;
}

void LdapPool::Clean(int force) {
    std::lock_guard<std::mutex> guard(lock);
    CleanUnlocked(force);
}

// For a caller that already holds the lock, which is not recursive.
void LdapPool::CleanUnlocked(int force) { CleanAt(force, time(nullptr), CLIENT_POOL_TIMEOUT); }

void LdapPool::CleanAt(int force, time_t now, int age) {
    if (connections.empty()) return;
    int total = (int)connections.size();
    int dropped = 0;
    size_t position = 0;
    for (auto it = connections.begin(); it != connections.end(); position++) {
        ldappool_t* entry = *it;
        // An entry added at 1000 with an age of 60 goes from 1060 on; force 1 drops everything.
        if (force == 1 || entry->added + age <= now || position > limit) {
            entry_drop(entry);
            it = connections.erase(it);
            dropped++;
        } else {
            ++it;
        }
    }
    putlog(LOG_SECURITY, "ldap: deleted %d out of % d connections", dropped, total);
}
