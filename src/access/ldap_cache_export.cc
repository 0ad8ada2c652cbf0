// The DN cache written out for "/ldapcache", bucket by bucket in chain order.
#include "ldap_cache_export.h"
#include "filebuf.h"
#include "global.h"
#include "ldap_profile.h"
#include "ldap_section.h"
#include <shared_mutex>

namespace {

// Turns cached directory entries into plain text, one line for each. The page function holds the
// shared lock for its whole walk, so the cache cannot change between two buckets, and hands each
// formatted line to the body. Fields are cleaned before the separators go in, so a tab or newline
// in the output comes from the format alone.
std::string line_safe(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
    return out;
}

}  // namespace

std::string ldap_cache_line(const DN_CACHE_ENTRY& entry) {
    std::string line = line_safe(entry.login) + "\t" + line_safe(entry.dn);
    if (!entry.profiles.empty()) {
        std::string joined;
        for (const std::string& profile : entry.profiles) {
            if (!joined.empty()) joined += ",";
            joined += profile;
        }
        // Cleaning after the join is enough, since a comma is no control byte and passes
        // unchanged.
        line += "\t" + line_safe(joined);
    }
    return line + "\n";
}

void LdapSection::interface_page_sendldap(Filebuf* body) {
    // Without a cache the body stays as it was.
    if (!global || !global->dn_cache) return;
    std::shared_lock<std::shared_mutex> guard(global->dn_cache_lock);
    const DN_CACHE_TABLE* table = global->dn_cache;
    for (unsigned i = 0; i < table->size; i++) {
        for (const DN_CACHE_ENTRY* entry = table->buckets[i]; entry; entry = entry->next) {
            std::string line = ldap_cache_line(*entry);
            body->Add(line.data(), (unsigned)line.size());
        }
    }
}

void interface_page_sendldap(Filebuf* body) {
    if (ldap_section) ldap_section->interface_page_sendldap(body);
}
