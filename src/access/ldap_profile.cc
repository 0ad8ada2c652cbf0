// The DN cache: its bucket function, the three login forms a lookup
// understands, and the operations that insert, remove and expire entries.
#include "ldap_profile.h"
#include "fatal.h"
#include "global.h"
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

// The parts of a text between separators; a run of separators counts as
// one and no part is empty.
std::vector<std::string> parts_split(const char* text, char separator) {
    // Leading, trailing and doubled separators add no part: "@bob" gives just "bob", and "a@@b"
    // gives "a" and "b".
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = text; *p; p++) {
        if (*p != separator) {
            part += *p;
        } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
        }
    }
    // The last part has no separator after it, so the loop leaves it in hand and it is stored
    // here.
    if (!part.empty()) parts.push_back(part);
    return parts;
}

bool same_text(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The bucket key folds the case of ASCII letters, as same_text does, so logins that differ only in
// case share a chain and one walk finds either spelling.
DN_CACHE_ENTRY* chain_of(DN_CACHE_TABLE* table, const char* text) {
    return table->buckets[dn_cache_key(table->size, text)];
}

// The first entry of the chain of `key_text` that the test accepts.
template <typename Test>
DN_CACHE_ENTRY* chain_find(DN_CACHE_TABLE* table, const char* key_text, Test test) {
    for (DN_CACHE_ENTRY* entry = chain_of(table, key_text); entry; entry = entry->next)
        if (test(*entry)) return entry;
    return nullptr;
}

// Unlinks and frees the first entry of the chain of `key_text` that the test
// accepts.
template <typename Test>
void chain_remove(DN_CACHE_TABLE* table, const char* key_text, Test test) {
    // Walks by the address of the pointer that leads to each entry, so the bucket head and a later
    // entry are unlinked by the same assignment.
    DN_CACHE_ENTRY** link = &table->buckets[dn_cache_key(table->size, key_text)];
    for (; *link; link = &(*link)->next) {
        if (!test(**link)) continue;
        // The successor must be read before the entry is freed. Returning at once leaves later
        // matches in the chain.
        DN_CACHE_ENTRY* gone = *link;
        *link = gone->next;
        delete gone;
        return;
    }
}

// The domain takes no part, so the same login and DN under two domains count as one user.
bool same_user(const DN_CACHE_ENTRY& entry, const groupinfo_t& user) {
    return same_text(entry.login, user.login) && same_text(entry.dn, user.udn);
}

}  // namespace

DN_CACHE_TABLE* dn_cache_create(unsigned n) {
    // At least one bucket keeps the modulus in dn_cache_key above zero.
    if (n < 1) n = 1;
    auto* table = static_cast<DN_CACHE_TABLE*>(calloc(1, sizeof(DN_CACHE_TABLE)));
    if (!table) FATAL_ALLOC("dn_cache_create", (unsigned)sizeof(DN_CACHE_TABLE));
    table->buckets = static_cast<DN_CACHE_ENTRY**>(calloc(n, sizeof(DN_CACHE_ENTRY*)));
    if (!table->buckets) FATAL_ALLOC("dn_cache_create", (unsigned)(n * sizeof(DN_CACHE_ENTRY*)));
    table->size = n;
    return table;
}

void dn_cache_destroy(DN_CACHE_TABLE* table) {
    if (!table) return;
    // Age 0 frees each entry while the bucket array still leads to it; the array and the table can
    // go only afterwards.
    dn_cache_expire_unlocked(table, 0, (uint32_t)time(nullptr));
    free(table->buckets);
    free(table);
}

unsigned dn_cache_key(unsigned n, const char* text) {
    if (!text || !*text || n == 0) return 0;
    uint32_t sum = 0;
    for (const char* p = text; *p; p++) {
        // Bytes from 0x80 up become negative here, which changes their term. Reading them as
        // unsigned would move such logins to other buckets.
        int c = (signed char)*p;
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        // Arithmetic shifts of the signed value, as the stored tables were keyed.
        int32_t term = 20 * c + (c >> 4) + (c >> 2) + 8111;
        // The sum is unsigned, so a long text wraps harmlessly. For "a" or "A", c is 65 and the
        // term is 1300 + 4 + 16 + 8111 = 9431, which is bucket 1320 of 8111. The order of the
        // bytes does not count: "ab" and "ba" share a bucket.
        sum += (uint32_t)term;
    }
    return sum % n;
}

DN_CACHE_ENTRY* dn_cache_search_unlocked(DN_CACHE_TABLE* table, const char* login) {
    if (!table || !login) return nullptr;
    std::vector<std::string> parts = parts_split(login, '@');
    // The at sign is tried before the backslash. "bob@corp" looks for login "bob" in domain
    // "corp"; parts after the second are ignored. "bob@" has only one part and falls through to
    // the later forms.
    if (parts.size() >= 2) {
        return chain_find(table, parts[0].c_str(), [&](const DN_CACHE_ENTRY& entry) {
            return same_text(entry.login, parts[0]) && same_text(entry.domain, parts[1]);
        });
    }
    parts = parts_split(login, '\\');
    if (parts.size() >= 2) {
        // Entries are keyed by login alone, so the bucket comes from the name, the second part
        // here, and the domain is only compared.
        return chain_find(table, parts[1].c_str(), [&](const DN_CACHE_ENTRY& entry) {
            return same_text(entry.login, parts[1]) && same_text(entry.domain, parts[0]);
        });
    }
    const std::string whole = login;
    return chain_find(table, login, [&](const DN_CACHE_ENTRY& entry) { return same_text(entry.login, whole); });
}

DN_CACHE_ENTRY* dn_cache_search_unlocked(DN_CACHE_TABLE* table, const groupinfo_t* user) {
    if (!table || !user) return nullptr;
    return chain_find(table, user->login.c_str(), [&](const DN_CACHE_ENTRY& entry) { return same_user(entry, *user); });
}

DN_CACHE_ENTRY* dn_cache_insert_unlocked(DN_CACHE_TABLE* table, const groupinfo_t* user) {
    if (!table || !user || user->login.empty()) return nullptr;
    // Purging first keeps a refreshed user from being listed twice.
    dn_cache_purge_unlocked(table, user);
    auto* entry = new DN_CACHE_ENTRY;
    entry->time = (uint32_t)time(nullptr);
    entry->login = user->login;
    entry->dn = user->udn;
    entry->domain = user->domain;
    entry->profiles = user->profiles;
    // Appending means that a search by bare name meets the entry stored earliest; a user stored
    // again moves behind others of the same name.
    DN_CACHE_ENTRY** link = &table->buckets[dn_cache_key(table->size, user->login.c_str())];
    while (*link) link = &(*link)->next;
    *link = entry;
    return entry;
}

void dn_cache_purge_unlocked(DN_CACHE_TABLE* table, const char* login) {
    if (!table || !login) return;
    const std::string whole = login;
    chain_remove(table, login, [&](const DN_CACHE_ENTRY& entry) { return same_text(entry.login, whole); });
}

void dn_cache_purge_unlocked(DN_CACHE_TABLE* table, const groupinfo_t* user) {
    if (!table || !user || user->login.empty() || user->udn.empty()) return;
    chain_remove(table, user->login.c_str(), [&](const DN_CACHE_ENTRY& entry) { return same_user(entry, *user); });
}

int dn_cache_expire_unlocked(DN_CACHE_TABLE* table, unsigned age, uint32_t now) {
    if (!table) return 0;
    int removed = 0;
    for (unsigned i = 0; i < table->size; i++) {
        // The link moves on only past an entry that is kept. After a removal it already leads to
        // the next one. With now 1000 and age 600, an entry stored at 400 goes and one stored at
        // 401 stays.
        DN_CACHE_ENTRY** link = &table->buckets[i];
        while (*link) {
            DN_CACHE_ENTRY* entry = *link;
            // Age 0 empties the table, whatever the stored times say.
            if (age != 0 && entry->time > now - age) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            delete entry;
            removed++;
        }
    }
    return removed;
}

int dn_cache_expire(DN_CACHE_TABLE* table, unsigned age) {
    if (!table || !global) return 0;
    // The lock is the process-wide one whatever table is passed, so the caller must not already
    // hold it.
    std::unique_lock<std::shared_mutex> guard(global->dn_cache_lock);
    return dn_cache_expire_unlocked(table, age, (uint32_t)time(nullptr));
}

void update_dn_cache(const char* user, const char*, const char*) {
    if (!global || !global->dn_cache || !user) return;
    std::unique_lock<std::shared_mutex> guard(global->dn_cache_lock);
    dn_cache_purge_unlocked(global->dn_cache, user);
}
