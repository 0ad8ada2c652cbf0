// The site cache of category scores: a fixed table of bucket chains keyed
// case-blind by site, with a cap on the sites it holds. Plain data without
// locks; its owner guards it.
#ifndef QUORVANEL_ORVEX_CACHE_H
#define QUORVANEL_ORVEX_CACHE_H
#include "orvex_keywords.h"
#include <string>
#include <vector>

// Buckets of the table the category section makes.
constexpr int ORV_CACHE_SIZE = 8111;
// Most sites held at once: entries never expire, and a wildcard zone
// answers for every name a client makes up.
constexpr int ORV_CACHE_LIMIT = 100000;

// The bucket of a site, the same for its upper- and lower-case forms.
unsigned orv_cache_key(int size, const std::string& site);

struct ORV_CACHE_ENTRY {
    std::string site;  // as first given
    OrvScores scores;
};

enum class OrvStore {
    STORED,
    PRESENT,  // the site was held already and keeps its scores
    FULL,     // the cap is reached: nothing stored
};

struct ORV_CACHE_TABLE {
    int size;
    // Chains in insertion order.
    std::vector<std::vector<ORV_CACHE_ENTRY>> buckets;
    int entries = 0;  // stored since start-up; never decreased
    int changed = 0;  // stored since the cache file was last written
    int held = 0;     // held now
    int limit;

    explicit ORV_CACHE_TABLE(int size, int limit = ORV_CACHE_LIMIT) : size(size), buckets(size), limit(limit) {}

    // The first entry of the site (compared case-blind), or null.
    const ORV_CACHE_ENTRY* find(const std::string& site) const;
    // Appends the site unless held or the table is full; a stored site
    // counts in `entries` and `changed`.
    OrvStore store(const std::string& site, const OrvScores& scores);
    // Drops the site's first entry; the counts stay. False when not held.
    bool drop(const std::string& site);
};

#endif
