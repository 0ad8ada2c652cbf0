// Request counting: each event goes to the global statistics object and,
// when the request's access rule has one, to the rule's object as well.
#include "statcount.h"
#include "connection.h"
#include "global.h"
#include "header.h"
#include "stats.h"

namespace {

// The objects an event of this connection counts in: the global one, then
// the access rule's.
template <class Count>
void count_everywhere(CONNECTION_T* connection, Count count) {
    if (global) count(global->stats);
    if (connection && connection->atom) count(*connection->atom);
}

void count(CONNECTION_T* connection, const char* group, const char* name) {
    count_everywhere(connection, [&](Stats& stats) { stats.Increment(group, name); });
}

// One counter per name, added when new (a full group drops one first).
void count_on_demand(Stats& stats, const char* group, const char* name) {
    stats.AddAndIncrement(group, name, STAT_COUNT);
}

bool has_text(const char* text) { return text && *text; }

}  // namespace

void statincr_cachehit(CONNECTION_T* connection) { count(connection, "cache", "hit"); }
void statincr_cachemiss(CONNECTION_T* connection) { count(connection, "cache", "miss"); }
void statdecr_cachehit(CONNECTION_T* connection) {
    count_everywhere(connection, [](Stats& stats) { stats.Decrement("cache", "hit"); });
}
void statincr_cacherefreshhit(CONNECTION_T* connection) { count(connection, "cache refresh", "hit"); }
void statincr_cacherefreshmiss(CONNECTION_T* connection) { count(connection, "cache refresh", "miss"); }
void statincr_httprequests(CONNECTION_T* connection) { count(connection, "requests", "HTTP requests"); }
void statincr_connectrequests(CONNECTION_T* connection) { count(connection, "requests", "CONNECT requests"); }
void statincr_ftprequests(CONNECTION_T* connection) { count(connection, "requests", "FTP requests"); }

void statincr_hosts(CONNECTION_T* connection) {
    // An origin-form request without a Host line names no host to count.
    const char* host = connection && connection->header ? connection->header->host : nullptr;
    if (!has_text(host)) return;
    count_everywhere(connection, [host](Stats& stats) { count_on_demand(stats, "hosts", host); });
}

void statincr_mimes(CONNECTION_T* connection) {
    const char* type = connection && connection->rheader ? connection->rheader->content_type_base : nullptr;
    if (!has_text(type)) return;
    count_everywhere(connection, [type](Stats& stats) { count_on_demand(stats, "mimes", type); });
}

void statincr_ipaddresses(CONNECTION_T* connection) {
    // The rule objects keep no addresses: the global object only.
    if (!global || !connection || !has_text(connection->client_ip)) return;
    count_on_demand(global->stats, "ip addresses", connection->client_ip);
}
