// The cache calls that take a connection: each reads the few values the
// store needs (the request's profiles, whether it may store) and hands them
// to the store's own form, which knows nothing of connections.
#include "cache.h"
#include "connection.h"
#include "fatal.h"

namespace {

const StringList* profiles_of(const CONNECTION_T* connection) {
    return connection ? &connection->profiles : nullptr;
}

}  // namespace

CACHEMAP* CacheSection::cache_open(CONNECTION_T* connection, const char* url, const char* header_text,
                                   int open_flags) {
    bool may_store = connection && !(connection->flags & CONN_NO_CACHE_STORE);
    return open_for(profiles_of(connection), may_store, url, header_text, open_flags);
}

CACHEMAP* CacheSection::open_hit(CONNECTION_T* connection, const char* url, int open_flags, HEADER* request,
                                 unsigned* flags, AnswerView* view) {
    bool may_store = connection && !(connection->flags & CONN_NO_CACHE_STORE);
    return open_hit_for(profiles_of(connection), may_store, url, open_flags, request, flags, view);
}

void CacheSection::select_refresh(CONNECTION_T* connection, CACHEMAP* object) {
    select_refresh_for(profiles_of(connection), object);
}

void CacheSection::select_store(CONNECTION_T* connection, CACHEMAP* object) {
    FATAL_ASSERT(connection, "select_store");
    select_store_for(connection->profiles, object);
}
