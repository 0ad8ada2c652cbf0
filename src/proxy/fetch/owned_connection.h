// A connection record the proxy makes for its own requests (internal fetches,
// prefetches): nobody else frees it, so its owner's pointer frees what the
// request left on it together with the record.
#ifndef QUORVANEL_OWNED_CONNECTION_H
#define QUORVANEL_OWNED_CONNECTION_H

#include "connection.h"
#include <memory>

struct OwnedConnectionFree {
    void operator()(CONNECTION_T* connection) const;
};
using OwnedConnection = std::unique_ptr<CONNECTION_T, OwnedConnectionFree>;

#endif
