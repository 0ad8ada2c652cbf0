// The prefetcher's decisions: rule tests, link resolution against the page,
// the queue's admission and the test for a destination that is this proxy.
// Plain data in, a verdict out; the section and the workers do the locking.
#include "prefetch_links.h"
#include "fatal.h"
#include "hstream.h"
#include "mem.h"
#include "profile_find.h"
#include "regexp.h"
#include "url.h"
#include <cstring>
#include <string>
#include <strings.h>

namespace {

char* text_copy(const std::string& text) {
    char* copy = xstrdup(text.c_str());
    if (!copy) FATAL_ALLOC("prefetch_link_resolve", unsigned(text.size() + 1));
    return copy;
}

// The page's directory: its path up to and including the last "/" before
// any query, so that a slash inside the query does not count.
std::string page_directory(const char* path) {
    std::string text = path && path[0] ? path : "/";
    size_t query = text.find('?');
    size_t slash = text.rfind('/', query == std::string::npos ? std::string::npos : query);
    if (slash == std::string::npos) return "/";
    return text.substr(0, slash + 1);
}

bool same_name(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

}  // namespace

bool prefetch_rule_listens(const Prefetch& rule, const StringList& profiles) {
    return !rule.tag.empty() && !rule.attribute.empty() && profile_find(profiles, rule.profiles) == 1;
}

bool prefetch_rule_follows(const Prefetch& rule, const StringList& profiles, const char* tag_name, int depth) {
    if (!rule.enabled || !prefetch_rule_listens(rule, profiles)) return false;
    if (!same_name(tag_name, rule.tag.c_str())) return false;
    return rule.max_depth == 0 || depth < rule.max_depth;
}

URL* prefetch_link_resolve(const char* value, const PrefetchPage& page) {
    if (!value) return nullptr;
    if (strchr(value, ':')) return url_parse(value);
    if (!page.scheme || !page.host) return nullptr;
    std::string path = value[0] == '/' ? std::string(value) : page_directory(page.path) + value;
    auto* url = static_cast<URL*>(xmalloc(sizeof(URL)));
    if (!url) FATAL_ALLOC("prefetch_link_resolve", unsigned(sizeof(URL)));
    url->scheme = text_copy(page.scheme);
    url->host = text_copy(page.host);
    url->port = page.port;
    url->path = url_path_fix(path.c_str());
    if (!url->path) FATAL_ALLOC("prefetch_link_resolve", unsigned(path.size() + 1));
    return url;
}

URL* prefetch_link_pick(const Prefetch& rule, const htmlstream_tag* tag, const PrefetchPage& page) {
    if (!tag) return nullptr;
    for (const htmlstream_attribute* a = tag->attributes; a; a = a->next) {
        if (!same_name(a->name, rule.attribute.c_str()) || !a->value) continue;
        URL* url = prefetch_link_resolve(a->value, page);
        if (!url) return nullptr;  // an absolute link that does not parse ends the rule
        if (rule.pattern) {
            char* text = url_create(url);
            bool matches = text && reg_exec(rule.pattern.get(), text) == 0;
            free(text);
            if (!matches) {
                url_free(url);
                continue;
            }
        }
        return url;
    }
    return nullptr;
}

PrefetchAdmission prefetch_admission(const PREFETCH_QUEUE* head, int count, int queue_size, int host_limit,
                                     const URL* url, const std::function<bool()>& cached) {
    if (count >= queue_size) return PrefetchAdmission::FULL;
    if (cached && cached()) return PrefetchAdmission::CACHED;
    int same_host = 0;
    for (const PREFETCH_QUEUE* node = head; node; node = node->next) {
        if (urlcmp(node->url, url)) return PrefetchAdmission::DUPLICATE;
        if (host_limit != 0 && node->url && same_name(node->url->host, url->host) && ++same_host >= host_limit)
            return PrefetchAdmission::HOST_LIMIT;
    }
    return PrefetchAdmission::ADMIT;
}
