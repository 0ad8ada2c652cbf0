// Prefetching: the "prefetch" section with its link rules, the queue of URLs
// waiting to be fetched into the cache, the workers that fetch them with no
// client attached, and the HTML callbacks that collect links from pages.
#ifndef QUORVANEL_PREFETCH_H
#define QUORVANEL_PREFETCH_H
#include "header.h"
#include "section.h"
#include "stringlist.h"
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <regex.h>
#include <string>
#include <vector>

struct CONNECTION_T;
struct HTMLStream;
struct URL;
struct htmlstream_node;
class Item;

// One link rule (an entry of subsection 0), copied by value when the rule
// list is rebuilt; the compiled pattern is shared by the copies.
class Prefetch {
public:
    int enabled;
    std::string comment;
    StringList profiles;
    std::string tag;        // empty: the rule yields nothing
    std::string attribute;  // empty: the rule yields nothing
    std::string url_pattern;
    unsigned size_cap;                 // download allowance of a fetch; 0: unlimited
    int max_depth;                     // links only from pages below this depth; 0: no limit
    std::shared_ptr<regex_t> pattern;  // null when url_pattern is empty (or does not compile)

    explicit Prefetch(const Item& item);
};

// Whom a queued URL is fetched for: the client whose page or command queued
// it. Its fetch passes the access and request checks as that client's
// request would, so a page cannot make the proxy fetch what the client may
// not.
struct PrefetchRequester {
    std::string client_ip;
    std::string interface_ip;
    int listen_port = 0;
    std::string forwarded_for;  // the request's X-Forwarded-For; empty: none
    StringList profiles;
    StringList ldap_profiles;
};

PrefetchRequester prefetch_requester_of(const CONNECTION_T* connection);

// One queued URL; owned by the queue until a worker takes it.
struct PREFETCH_QUEUE {
    PREFETCH_QUEUE* next = nullptr;
    unsigned client_id = 0;  // of the thread that queued it
    int depth = 0;
    int64_t cap = -1;                     // download allowance; -1: unlimited
    URL* url = nullptr;                   // owned
    HTTP_HEADER_LIST* headers = nullptr;  // owned copy; null: none
    PrefetchRequester requester;
};

// Fetches one queued URL into the cache: 1 after a fetch (refused or not),
// 0 when the URL was cached already.
using PrefetchFetcher = int (*)(PREFETCH_QUEUE* node);

class PrefetchSection : public Section {
public:
    enum Global { PREFETCH_ENABLED, PREFETCH_THREADS, QUEUE_SIZE, HOST_LIMIT };
    enum RuleField {
        RULE_ENABLED,
        RULE_COMMENT,
        RULE_PROFILES,
        RULE_TAG,
        RULE_ATTRIBUTE,
        RULE_URL_PATTERN,
        RULE_SIZE_CAP,
        RULE_MAX_DEPTH
    };

    // Everything below is guarded by the section's mutex, which is taken
    // before the cache lock, never after it.
    const int* prefetch_enabled;
    const int* prefetch_threads;
    const int* queue_size;
    const int* host_limit;
    pthread_cond_t queue_cond;  // the workers wait here for a node
    int queue_count = 0;
    PREFETCH_QUEUE* queue = nullptr;  // FIFO head; new nodes go to the tail
    std::vector<Prefetch> rules;

    PrefetchSection();
    ~PrefetchSection() override;
    void update() override;

    // Starts the configured number of workers, each handing the nodes it
    // takes to `fetch`; once, at start-up. The fetch runs a request through
    // the proxy's road, which sits above this queue.
    void init_threads(PrefetchFetcher fetch);
    // Attaches the link callback to the response's HTML stream when the
    // response is an HTML page and a rule asks for its tags.
    void setup_callbacks(CONNECTION_T* connection);
    // Queues the URL (which the queue owns from now on, also when it refuses
    // it) with a copy of `headers` (null: none) for `requester`.
    void queue_add(URL* url, const HTTP_HEADER_LIST* headers, int64_t cap, int depth,
                   const PrefetchRequester& requester);
    // The first node, off the queue; waits once on queue_cond when the queue
    // is empty and gives null when it still is.
    PREFETCH_QUEUE* queue_take();
};

// The HTML stream's callback: queues at most one link of the tag; 0.
int prefetch_callback(HTMLStream* stream, htmlstream_node* node, CONNECTION_T* connection);
// A worker's body; never returns.
void* prefetch_thread(void* unused);
void prefetch_queue_free(PREFETCH_QUEUE* node);

extern PrefetchSection* prefetch_section;

#endif
