// The "Orvex" section: its rules, the two passes over them in a request's
// profile computation, and the site cache of category scores.
#include "orvex.h"
#include "connection.h"
#include "header.h"
#include "interface_test.h"
#include "log.h"
#include "log_throttle.h"
#include "orvex_mx.h"
#include "orvex_text.h"
#include "profile_find.h"
#include "settings.h"
#include <cstdio>
#include <cstring>
#include <new>

// Changes a request's profiles by the category scores of its host. Both passes enter orvex_pass,
// which has store_orvex put the host's scores on the connection once and then lets check_profiles
// apply the rules. The scores come from orv_cache_search, which answers from the site cache or
// asks by getmx and stores the answer. The section lock guards the rules and global fields,
// cache_lock the table; each step releases its lock before the next takes another, so a lookup
// holds up neither.
ORVEX_Section* orvex_section = nullptr;

static_assert(ORVEX_SCORES == CATEGORY_COUNT, "a site's scores fill the connection's vector");

namespace {

constexpr FieldSpec global_fields[] = {
    {ORVEX_Section::ENABLED, "enabled", FIELD_BOOL},
    {ORVEX_Section::HINTS_DIRECTORY, "hints_directory", FIELD_STRING},
};

constexpr FieldSpec rule_fields[] = {
    {ORVEX_RULE_ENABLED, "enabled", FIELD_BOOL},
    {ORVEX_RULE_COMMENT, "comment", FIELD_STRING},
    {ORVEX_RULE_LOG, "log", FIELD_BOOL},
    {ORVEX_RULE_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {ORVEX_RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {ORVEX_RULE_CATEGORIES, "categories", FIELD_STRING_LIST},
    {ORVEX_RULE_SCORE_RANGE, "score_range", FIELD_STRING},
    {ORVEX_RULE_ADD_PROFILES, "add_profiles", FIELD_STRING_LIST},
    {ORVEX_RULE_REMOVE_PROFILES, "remove_profiles", FIELD_STRING_LIST},
};

const char* const RULE_ELEMENT = "rule";
// Log prefixes of a triggered rule are cut to this.
constexpr size_t PREFIX_MAX = 254;

// The format must hold exactly one %s. A long host pushes the end of the prefix out: "Orvex:
// host:" and " Added: " take 20 characters, so a host of up to 234 fits whole within the 254.
std::string prefix_make(const char* format, const char* host) {
    char prefix[PREFIX_MAX + 1];
    snprintf(prefix, sizeof prefix, format, host);
    return prefix;
}

// Called after cache_lock is released, so that logging does not hold up the cache; the count is
// therefore a copy taken under the lock. Outcomes other than STORED and FULL log nothing.
void store_outcome_log(OrvStore outcome, int entries, const std::string& site) {
    if (outcome == OrvStore::STORED)
        putlog(LOG_PROFILES | LOG_DEBUG, "orvex: cache[%d]: Added :%s", entries, site.c_str());
    else if (outcome == OrvStore::FULL)
        log_repeated("orvex cache full", 60, LOG_WARNING | LOG_PROFILES,
                     "Orvex: cache holds %d sites, its most: %s and further sites are not kept", ORV_CACHE_LIMIT,
                     site.c_str());
}

int orvex_pass(CONNECTION_T* connection, int pass) {
    // is_enabled() gives its lock back before returning, so the section may be disabled before the
    // rules are applied; check_profiles tests the field again under its own lock.
    if (!orvex_section || !orvex_section->is_enabled()) return 0;
    const HEADER* header = connection->header;
    if (!header || !header->host || connection_for_interface(connection)) return 0;
    // Found or not, a request asks for its host once.
    if (!connection->category_looked_up) {
        connection->category_looked_up = true;
        orvex_section->store_orvex(connection);
    }
    orvex_section->check_profiles(connection, pass);
    return 0;
}

}  // namespace

ORVEX_Section::ORVEX_Section() : Section("Orvex", 0) {
    layout_check(global_fields);
    layout_check(RULE_ELEMENT, rule_fields);
    enabled_value = &fields[ENABLED].int_value;
    hints_directory = &fields[HINTS_DIRECTORY].text;
    cache_init();
}

void ORVEX_Section::update() {
    rules.clear();
    // The old rules are already cleared here, so a disabled section holds none until an update
    // finds it enabled.
    if (!*enabled_value) return;
    for (const Item& item : subsection_get(RULE_ELEMENT)->items) rules.emplace_back(item);
}

bool ORVEX_Section::is_enabled() {
    std::shared_lock<Section> guard(*this);
    return *enabled_value != 0;
}

int ORVEX_Section::orv_cache_create(int size) {
    if (size < 1) {
        putlog(LOG_PROFILES | LOG_WARNING, "Orvex: size: %d is too small for cache, please increase it", size);
        return -1;
    }
    std::unique_lock<std::shared_mutex> guard(cache_lock);
    // A failed allocation leaves the pointer null and the earlier table gone; that is why the
    // users of the cache test it under the lock.
    cache.reset(new (std::nothrow) ORV_CACHE_TABLE(size));
    if (!cache) {
        putlog(LOG_PROFILES | LOG_ERROR,
               "Orvex: System failed to allocate memory, size: %d is too large for cache, please reduce it", size);
        return -1;
    }
    return 1;
}

int ORVEX_Section::cache_init() {
    if (orv_cache_create(ORV_CACHE_SIZE) != 1) {
        putlog(LOG_ERROR, "Orvex: Failed to allocate Memory Orvex cache");
        return 0;
    }
    putlog(LOG_PROFILES | LOG_DEBUG, "Orvex: cache initialized");
    return 1;
}

// Looks in the cache under a shared lock, asks the service with no lock held, then stores under an
// exclusive one. Two requests that miss the same site together may therefore both ask, and the
// second store can meet a site already held.
bool ORVEX_Section::orv_cache_search(const std::string& given, OrvScores& scores, int watch_fd) {
    const std::string site = orvex_site_plain(given);
    {
        std::shared_lock<std::shared_mutex> guard(cache_lock);
        if (!cache) return false;
        if (const ORV_CACHE_ENTRY* entry = cache->find(site)) {
            // Copied while the lock is held, since the entry belongs to the table and may go once
            // another thread can write.
            scores = entry->scores;
            return true;
        }
    }
    // Address literals and hosts without a zone to ask in name no site of
    // the service: no query, and nothing to report.
    std::optional<std::string> name = orvex_query_name(site, category_zone);
    if (!name) return false;
    // The answer is gathered apart from the caller's scores, which stay untouched when the lookup
    // fails.
    OrvScores found{};
    int counted = getmx(found.data(), name->c_str(), watch_fd);
    // A negative count means the client left, zero that the lookup failed. Neither is stored, so a
    // later search for the site asks again.
    if (counted < 0) {
        putlog(LOG_PROFILES, "Orvex: lookup of site %s dropped: its client left", site.c_str());
        return false;
    }
    if (counted == 0) {
        putlog(LOG_ERROR, "Orvex: failed to lookup site: %s", site.c_str());
        return false;
    }
    OrvStore outcome;
    int entries;
    {
        std::unique_lock<std::shared_mutex> guard(cache_lock);
        // The table is tested anew because the lock was free during the lookup. With no table the
        // outcome counts as FULL with 0 entries, and the caller still gets the scores.
        outcome = cache ? cache->store(site, found) : OrvStore::FULL;
        entries = cache ? cache->entries : 0;
    }
    store_outcome_log(outcome, entries, site);
    scores = found;
    return true;
}

void ORVEX_Section::update_orv_cache(const std::string& given, const OrvScores& scores) {
    // Search, store and purge all pass the site through orvex_site_plain; a path that skipped it
    // could miss entries stored by the others.
    const std::string site = orvex_site_plain(given);
    if (site.empty()) return;
    OrvStore outcome;
    int entries;
    {
        std::unique_lock<std::shared_mutex> guard(cache_lock);
        if (!cache) return;
        outcome = cache->store(site, scores);
        entries = cache->entries;
    }
    if (outcome == OrvStore::FULL) store_outcome_log(outcome, entries, site);
}

void ORVEX_Section::orv_cache_purge(const std::string& given) {
    const std::string site = orvex_site_plain(given);
    std::unique_lock<std::shared_mutex> guard(cache_lock);
    if (cache) cache->drop(site);
}

int ORVEX_Section::store_orvex(CONNECTION_T* connection) {
    const HEADER* header = connection->header;
    if (!header || !header->host) return 0;
    OrvScores scores;
    if (!orv_cache_search(header->host, scores, connection_watch_fd(connection))) return 0;
    // The length is the destination's; the assertion that both counts are equal keeps the read
    // inside scores.
    memcpy(connection->category_scores, scores.data(), sizeof connection->category_scores);
    return 1;
}

// Rules run in entry order and change connection->profiles as they go, so in the second pass an
// earlier rule can decide whether a later one applies.
int ORVEX_Section::check_profiles(CONNECTION_T* connection, int pass) {
    std::shared_lock<Section> guard(*this);
    if (!*enabled_value) return 0;
    const char* host = connection->header && connection->header->host ? connection->header->host : "";
    for (const ORVEX& rule : rules) {
        if (!rule.enabled) continue;
        // Pass 0 skips a rule that names a profile in either list; the other pass needs both lists
        // to be satisfied. A rule with only ldap_profiles set thus waits for the second pass.
        if (pass == 0 ? !rule.ldap_profiles.empty() || !rule.profiles.empty()
                      : !profile_find(connection->ldap_profiles, rule.ldap_profiles) ||
                            !profile_find(connection->profiles, rule.profiles))
            continue;
        OrvexVerdict verdict = orvex_rule_test(rule, connection->category_scores);
        bool logged = rule.log == 1;
        if (verdict.kind == OrvexVerdict::NO_CATEGORIES) {
            if (logged)
                putlog(LOG_ERROR, "orvex: [IP:%s] malformed entry: category not specified.",
                       connection_client_name(connection));
            continue;
        }
        if (verdict.kind == OrvexVerdict::NO_RANGE) {
            if (logged)
                putlog(LOG_ERROR, "orvex: [IP:%s] malformed entry: score range not specified.",
                       connection_client_name(connection));
            continue;
        }
        // Empty categories are reported but do not stop the rule: with two of them and logging on,
        // two lines are written, and the verdict's kind still decides whether the profiles change.
        for (int i = 0; logged && i < verdict.empty_categories; i++)
            putlog(LOG_ERROR, "orvex: [IP:%s] malformed specification of category", connection_client_name(connection));
        if (verdict.kind != OrvexVerdict::TRIGGERED) continue;
        orvex_profiles_change(rule, connection->profiles, prefix_make("Orvex: host:%s Added: ", host),
                              prefix_make("Orvex: host:%s Removed: ", host));
    }
    return 0;
}

// Whichever pass first gets beyond the checks in orvex_pass does the host's lookup; the other
// finds category_looked_up set and only applies the rules.
int orvex_first(CONNECTION_T* connection) { return orvex_pass(connection, 0); }

int orvex_second(CONNECTION_T* connection) { return orvex_pass(connection, 1); }
