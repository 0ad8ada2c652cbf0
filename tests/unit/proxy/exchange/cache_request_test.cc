// The connection forms of the cache calls: what they take from the
// connection (its profiles, its permission to store) reaches the store.
#include "cache_fixture.h"
#include "cache.h"
#include "connection.h"
#include <gtest/gtest.h>
#include <string>

namespace {

class CacheRequest : public CacheTest {};

TEST_F(CacheRequest, ConnectionProfilesAndPermissionDecideCreation) {
    // Staff objects stay 100 seconds; everyone else's are not kept.
    load(refresh_entry(1, 100, 100, "staff") + refresh_entry(0, 3600, 3600));
    struct Case {
        const char* what;
        bool with_connection;
        const char* profile;  // null: none
        bool no_store;
        bool created;
    } cases[] = {
        {"staff", true, "staff", false, true},
        {"no profile: the forbidding rule", true, nullptr, false, false},
        {"other profile: the forbidding rule", true, "guest", false, false},
        {"staff, but the request may not store", true, "staff", true, false},
        {"no connection", false, nullptr, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CONNECTION_T* connection = c.with_connection ? link->connection : nullptr;
        link->connection->profiles.clear();
        if (c.profile) link->connection->profiles.push_back(c.profile);
        if (c.no_store) link->connection->flags |= CONN_NO_CACHE_STORE;
        else link->connection->flags &= ~CONN_NO_CACHE_STORE;
        std::string url = "http://profiles.example/" + std::to_string(n++);
        CACHEMAP* object = cache->cache_open(connection, url.c_str(), response(2).c_str(), CACHE_WRITING);
        EXPECT_EQ(object != nullptr, c.created);
        if (!object) continue;
        EXPECT_EQ(object->maxage, 100u);
        ASSERT_EQ(cache->add(object, "ok", 2), 0);
        cache->cache_close(object, true);
    }
    link->connection->flags &= ~CONN_NO_CACHE_STORE;
}

}  // namespace
