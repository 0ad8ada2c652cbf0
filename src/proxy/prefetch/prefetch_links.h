// The prefetcher's decisions over plain data: whether a rule follows a tag,
// which link a tag names and whether the queue takes a URL. No locks, no
// sockets.
#ifndef QUORVANEL_PREFETCH_LINKS_H
#define QUORVANEL_PREFETCH_LINKS_H
#include "prefetch.h"
#include <functional>
#include <string>
#include <vector>

struct htmlstream_tag;

// The page a link was found on: relative links resolve against it.
struct PrefetchPage {
    const char* scheme = nullptr;
    const char* host = nullptr;
    int port = 0;
    const char* path = nullptr;
};

// A rule registers its tag on a page's HTML stream: its profiles match and
// it names a tag and an attribute.
bool prefetch_rule_listens(const Prefetch& rule, const StringList& profiles);
// A rule follows this tag of a page at this depth: enabled, listening, the
// tag name equal (any case), and the depth below max_depth (0: no limit).
bool prefetch_rule_follows(const Prefetch& rule, const StringList& profiles, const char* tag_name, int depth);

// The URL an attribute value names on the page (owned by the caller): a
// value with a colon is an absolute URL (null when it does not parse); any
// other is relative to the page's directory, or to its host when it begins
// with "/".
URL* prefetch_link_resolve(const char* value, const PrefetchPage& page);
// The first link of the tag that the rule takes (owned by the caller), or
// null: the walk over attributes named like the rule's ends at an absolute
// value that does not parse, and skips links the rule's pattern rejects.
URL* prefetch_link_pick(const Prefetch& rule, const htmlstream_tag* tag, const PrefetchPage& page);

enum class PrefetchAdmission { ADMIT, FULL, CACHED, DUPLICATE, HOST_LIMIT };
// Whether the queue takes the URL: not when `count` has reached
// `queue_size`, when `cached()` says the cache holds it, when it is queued
// already, or when `host_limit` (0: none) nodes of its host are queued.
PrefetchAdmission prefetch_admission(const PREFETCH_QUEUE* head, int count, int queue_size, int host_limit,
                                     const URL* url, const std::function<bool()>& cached);

#endif
