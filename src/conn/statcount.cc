// Request counting on the global statistics object.
#include "statcount.h"
#include "global.h"
#include "stats.h"

namespace {
void count(const char* group, const char* name) {
    if (global) global->stats.Increment(group, name);
}
}  // namespace

void statincr_cachehit(CONNECTION_T*) { count("cache", "hit"); }
void statincr_cachemiss(CONNECTION_T*) { count("cache", "miss"); }
void statdecr_cachehit(CONNECTION_T*) {
    if (global) global->stats.Increment("cache", "hit", (uint64_t)-1);
}
void statincr_cacherefreshhit(CONNECTION_T*) { count("cache refresh", "hit"); }
void statincr_cacherefreshmiss(CONNECTION_T*) { count("cache refresh", "miss"); }
void statincr_httprequests(CONNECTION_T*) { count("requests", "http"); }
void statincr_connectrequests(CONNECTION_T*) { count("requests", "connect"); }
void statincr_ftprequests(CONNECTION_T*) { count("requests", "ftp"); }

// Placeholders until the on-demand groups exist.
void statincr_hosts(CONNECTION_T*) {}
void statincr_mimes(CONNECTION_T*) {}
void statincr_ipaddresses(CONNECTION_T*) {}
