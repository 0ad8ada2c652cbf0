// The "prefetch" section: its link rules, the queue with its limits, the
// callbacks that collect links from HTML pages as they pass, and the worker
// threads that take the queue's nodes.
#include "prefetch.h"
#include "cache.h"
#include "connection.h"
#include "fatal.h"
#include "hstream.h"
#include "log.h"
#include "prefetch_links.h"
#include "regexp.h"
#include "threads.h"
#include "url.h"
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <new>
#include <strings.h>

// Carries links from a passing HTML page to the worker threads. setup_callbacks hooks the tags
// that rules name, prefetch_callback picks a link when such a tag passes and gives it to
// queue_add, and each prefetch_thread loops over queue_take and hands the node to the fetcher that
// init_threads stored. Rules, limits, count and list are shared under the section's mutex, while
// the choice of link and the admission verdict come from helpers that do no locking and rely on
// the caller's.
PrefetchSection* prefetch_section = nullptr;

namespace {

PrefetchFetcher queued_fetch = nullptr;  // set once before the workers start

constexpr FieldSpec global_fields[] = {
    {PrefetchSection::PREFETCH_ENABLED, "enabled", FIELD_INT},
    {PrefetchSection::PREFETCH_THREADS, "threads", FIELD_INT, FIELD_NOT_NEGATIVE},
    {PrefetchSection::QUEUE_SIZE, "queuesize", FIELD_INT, FIELD_NOT_NEGATIVE},
    {PrefetchSection::HOST_LIMIT, "hostlimit", FIELD_INT, FIELD_NOT_NEGATIVE},
};

constexpr FieldSpec rule_fields[] = {
    {PrefetchSection::RULE_ENABLED, "enabled", FIELD_INT},
    {PrefetchSection::RULE_COMMENT, "comment", FIELD_STRING},
    {PrefetchSection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {PrefetchSection::RULE_TAG, "tag", FIELD_STRING},
    {PrefetchSection::RULE_ATTRIBUTE, "attribute", FIELD_STRING},
    {PrefetchSection::RULE_URL_PATTERN, "url_pattern", FIELD_STRING},
    {PrefetchSection::RULE_SIZE_CAP, "size_cap", FIELD_FILE_SIZE},
    {PrefetchSection::RULE_MAX_DEPTH, "max_depth", FIELD_INT, FIELD_NOT_NEGATIVE},
};

const char* const RULE_ELEMENT = "rule";

// An empty pattern gives a null pointer, which prefetch_link_pick reads as "no filter". The
// deleter tests for null because a shared_ptr built from a null pointer with a custom deleter
// still calls it.
std::shared_ptr<regex_t> pattern_compile(const std::string& text) {
    if (text.empty()) return nullptr;
    return std::shared_ptr<regex_t>(reg_compile(text.c_str(), 1), [](regex_t* p) {
        if (p) reg_free(p);
    });
}

// The HTML stream's callback shape over prefetch_callback.
void link_found(HTMLStream* stream, htmlstream_node* node, void* data) {
    // The cast must name the same type that setup_callbacks passes to Callback as its data, since
    // the void pointer carries no type.
    prefetch_callback(stream, node, static_cast<CONNECTION_T*>(data));
}

std::string text_lower(std::string text) {
    for (char& c : text) c = char(tolower((unsigned char)c));
    return text;
}

std::string text_upper(std::string text) {
    for (char& c : text) c = char(toupper((unsigned char)c));
    return text;
}

// Only the first nine characters are compared, in any case, so "Text/HTML; charset=utf-8" counts
// as HTML.
bool is_html(const HEADER* response) {
    return response && response->content_type && strncasecmp(response->content_type, "text/html", 9) == 0;
}

// The page borrows the header's strings, so it is valid only while the connection's header stays
// unchanged. Without a header it stays empty, and then relative links resolve to null while
// absolute ones still parse.
PrefetchPage page_of(const CONNECTION_T* connection) {
    PrefetchPage page;
    const HEADER* request = connection->header;
    if (!request) return page;
    page.scheme = request->scheme;
    page.host = request->host;
    page.port = int(request->port);
    page.path = request->path;
    return page;
}

}  // namespace

// Members are initialised in the order the class declares them, so pattern must stay declared
// after url_pattern, from which it is compiled.
Prefetch::Prefetch(const Item& item)
    : enabled(item.fields.at(PrefetchSection::RULE_ENABLED).int_value),
      comment(item.fields.at(PrefetchSection::RULE_COMMENT).text),
      profiles(item.fields.at(PrefetchSection::RULE_PROFILES).string_list),
      tag(item.fields.at(PrefetchSection::RULE_TAG).text),
      attribute(item.fields.at(PrefetchSection::RULE_ATTRIBUTE).text),
      url_pattern(item.fields.at(PrefetchSection::RULE_URL_PATTERN).text),
      size_cap(item.fields.at(PrefetchSection::RULE_SIZE_CAP).uint_value),
      max_depth(item.fields.at(PrefetchSection::RULE_MAX_DEPTH).int_value),
      pattern(pattern_compile(url_pattern)) {}

// Copies the texts, because the queued node can outlive the connection. Null addresses stay empty
// strings, for which the fetch later puts in 127.0.0.1.
PrefetchRequester prefetch_requester_of(const CONNECTION_T* connection) {
    PrefetchRequester requester;
    if (!connection) return requester;
    if (connection->client_ip) requester.client_ip = connection->client_ip;
    if (connection->interface_ip) requester.interface_ip = connection->interface_ip;
    requester.listen_port = connection->listen_port;
    if (connection->header && connection->header->x_forwarded_for)
        requester.forwarded_for = connection->header->x_forwarded_for;
    requester.profiles = connection->profiles;
    requester.ldap_profiles = connection->ldap_profiles;
    return requester;
}

PrefetchSection::PrefetchSection() : Section("prefetch", 1) {
    layout_check(global_fields);
    layout_check(RULE_ELEMENT, rule_fields);
    // These pointers alias the section's own fields, so a read under the lock sees the current
    // setting; the storage of fields must not move afterwards.
    prefetch_enabled = &fields[PREFETCH_ENABLED].int_value;
    prefetch_threads = &fields[PREFETCH_THREADS].int_value;
    queue_size = &fields[QUEUE_SIZE].int_value;
    host_limit = &fields[HOST_LIMIT].int_value;
    pthread_cond_init(&queue_cond, nullptr);
}

// Only tests and the process's end destroy the section; the workers are
// gone by then.
PrefetchSection::~PrefetchSection() {
    while (queue) {
        PREFETCH_QUEUE* next = queue->next;
        prefetch_queue_free(queue);
        queue = next;
    }
    pthread_cond_destroy(&queue_cond);
}

// Rebuilds the whole list from the configuration. It takes no lock itself, although other threads
// walk rules under the section's mutex, so the caller has to hold it.
void PrefetchSection::update() {
    rules.clear();
    Subsection* entries = subsection_get(RULE_ELEMENT);
    if (!entries) return;
    for (const Item& item : entries->items) {
        rules.emplace_back(item);
        if (!rules.back().url_pattern.empty() && !rules.back().pattern)
            putlog(LOG_ERROR | LOG_PREFETCH, "url pattern %s does not compile: the rule takes any link",
                   rules.back().url_pattern.c_str());
    }
}

void PrefetchSection::init_threads(PrefetchFetcher fetch) {
    queued_fetch = fetch;
    int count;
    {
        // The count is copied so that the lock is free again before the workers start, as their
        // first step is to take it in queue_take.
        std::lock_guard<Section> guard(*this);
        count = *prefetch_threads;
    }
    // The first failed creation ends the loop, and the workers already started carry on.
    for (int i = 0; i < count; i++)
        if (thread_create_internal(prefetch_thread, nullptr) < 0) break;
}

void PrefetchSection::setup_callbacks(CONNECTION_T* connection) {
    if (!connection || (connection->flags & CONN_TLS_SERVER) || !is_html(connection->rheader)) return;
    std::lock_guard<Section> guard(*this);
    if (*prefetch_enabled == 0) return;
    for (const Prefetch& rule : rules) {
        if (!prefetch_rule_listens(rule, connection->profiles)) continue;
        // The stream is made only once a rule listens, and an existing one is shared. The rule's
        // enabled flag and max_depth are not tested here but in prefetch_callback.
        if (!connection->htmlstream) connection->htmlstream = new HTMLStream();
        // The stream finds callbacks by the name as written; the rule's tag
        // means it in any case, so the usual spellings are all registered.
        for (const std::string& name : {rule.tag, text_lower(rule.tag), text_upper(rule.tag)})
            connection->htmlstream->Callback(name.c_str(), link_found, connection);
    }
}

int prefetch_callback(HTMLStream*, htmlstream_node* node, CONNECTION_T* connection) {
    if (!node || !node->tag || !connection || !prefetch_section) return 0;
    PrefetchPage page = page_of(connection);
    URL* found = nullptr;
    int64_t cap = -1;
    {
        // The lock covers only the walk over the rules; it is released before queue_add, which
        // takes it itself.
        std::lock_guard<Section> guard(*prefetch_section);
        for (const Prefetch& rule : prefetch_section->rules) {
            // With max_depth 2, pages at depth 0 and 1 are followed and their links queued at
            // depth 1 and 2; a page at depth 2 yields nothing, which ends the chain.
            if (!prefetch_rule_follows(rule, connection->profiles, node->tag->name, connection->prefetch_depth))
                continue;
            found = prefetch_link_pick(rule, node->tag, page);
            if (found) {
                // A rule writes "unlimited" as 0 but a queue node as -1, so 0 becomes -1 and 5000
                // stays 5000.
                cap = rule.size_cap ? int64_t(rule.size_cap) : -1;
                break;
            }
        }
    }
    if (found)
        prefetch_section->queue_add(found, nullptr, cap, connection->prefetch_depth + 1,
                                    prefetch_requester_of(connection));
    return 0;
}

void PrefetchSection::queue_add(URL* url, const HTTP_HEADER_LIST* headers, int64_t cap, int depth,
                                const PrefetchRequester& requester) {
    if (!url) return;
    std::unique_lock<Section> guard(*this);
    char* text = url_create(url);
    // The cache lock is taken inside ours: prefetch mutex first, then cache.
    auto cached = [&] { return cache_section && text && cache_section->exists(text); };
    // With a hostlimit of 2, a third URL of a host is refused while two are queued; a queuesize of
    // 0 refuses everything.
    PrefetchAdmission verdict = prefetch_admission(queue, queue_count, *queue_size, *host_limit, url, cached);
    // Freed only now because the cached lambda captures text by reference and reads it during
    // admission.
    free(text);
    if (verdict != PrefetchAdmission::ADMIT) {
        url_free(url);
        // The limits are copied under the lock for the messages logged after it is released. A
        // duplicate is dropped without a log line.
        int size = *queue_size, limit = *host_limit;
        guard.unlock();
        if (verdict == PrefetchAdmission::FULL)
            putlog(LOG_WARNING | LOG_PREFETCH,
                   "max quesize: %d cannot add this request into prefetch queue, consider increasing the queuesize",
                   size);
        else if (verdict == PrefetchAdmission::CACHED) putlog(LOG_DEBUG | LOG_PREFETCH, "url already cached");
        else if (verdict == PrefetchAdmission::HOST_LIMIT)
            putlog(LOG_WARNING | LOG_PREFETCH,
                   "max hostlimit: %d cannot add this request into prefetch queue, consider increasing the hostlimit",
                   limit);
        return;
    }
    // Count and list change under one lock hold, so queue_count matches the list's length whenever
    // another thread can look.
    queue_count++;
    auto* node = new (std::nothrow) PREFETCH_QUEUE;
    if (!node) {
        putlog(LOG_ERROR, "Failed to allocate %u bytes of memory", unsigned(sizeof(PREFETCH_QUEUE)));
        FATAL_HERE("queue_add", unsigned(sizeof(PREFETCH_QUEUE)));
    }
    node->client_id = thread_get_clientid();
    node->depth = depth;
    node->cap = cap;
    node->url = url;
    if (headers) node->headers = new HTTP_HEADER_LIST(*headers);
    node->requester = requester;
    // Walking the address of each link lets an empty queue and a filled one be handled alike: the
    // loop ends at the null pointer to overwrite, be it the head or the last node's next.
    PREFETCH_QUEUE** tail = &queue;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    pthread_cond_signal(&queue_cond);
    // From here a worker may take and free the node, so it must not be touched again.
    guard.unlock();
    putlog(LOG_PREFETCH, "url added to queue");
}

PREFETCH_QUEUE* PrefetchSection::queue_take() {
    std::lock_guard<Section> guard(*this);
    if (!queue) cond_wait(&queue_cond);
    PREFETCH_QUEUE* node = queue;
    if (!node) return nullptr;
    queue = node->next;
    node->next = nullptr;
    queue_count--;
    return node;
}

void* prefetch_thread(void*) {
    for (;;) {
        PREFETCH_QUEUE* node = prefetch_section ? prefetch_section->queue_take() : nullptr;
        // Another worker may have emptied the queue before this one woke; it then goes back to
        // wait.
        if (!node) continue;
        // Its log lines carry the id of the client that queued it.
        thread_set_clientid(node->client_id);
        // The result is ignored: the node is freed whether the URL was fetched, refused or already
        // cached, and is not retried.
        queued_fetch(node);
        prefetch_queue_free(node);
    }
    return nullptr;
}

// Frees one node and does not follow next, so the caller must unlink it or save next first, as the
// destructor does.
void prefetch_queue_free(PREFETCH_QUEUE* node) {
    if (!node) return;
    url_free(node->url);
    delete node->headers;
    delete node;
}
