// The proxy's own header members and header-line variables: the choices
// come from the connection and its general rule, the text of each tag from
// the header writer.
#include "proxy_headers.h"
#include "cache.h"
#include "connection.h"
#include "general.h"
#include "header_writer.h"
#include "revalidation.h"
#include "timeutil.h"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

// Settings of the general rule that applies to the connection; neither
// header is added before the general section exists.
int general_xforwardedfor(CONNECTION_T* connection) {
    return general_section ? general_section->xforwardedfor_get(connection) : 0;
}
int general_via(CONNECTION_T* connection) {
    return general_section ? general_section->via_get(connection) : 0;
}

}  // namespace

void via_header_update(CONNECTION_T* connection) {
    if (!connection || !connection->header) return;
    header_via_add(connection->header, connection->interface_ip, connection->listen_port);
}

void xcache_header_update(CONNECTION_T* connection, int miss) {
    if (!connection || !connection->rheader) return;
    header_xcache_add(connection->rheader, miss != 0);
}

void forward_headers_update(CONNECTION_T* connection) {
    if (!connection || !connection->header) return;
    if (general_xforwardedfor(connection) == 1)
        header_text_set(&connection->header->x_forwarded_for, connection->client_ip);
    if (general_via(connection) == 1) via_header_update(connection);
}

void conditional_header(HEADER* request, CACHEMAP* object) {
    if (!request || !object || !cache_section) return;
    std::string last_modified, etag;
    time_t stored;
    {
        std::lock_guard<Section> guard(*cache_section);
        stored = utc_time_to_clock(object->stored);
        if (const HEADER* header = object->header) {
            if (header->last_modified) last_modified = header->last_modified;
            if (const char* tag = revalidation_etag_of(header)) etag = tag;
        }
    }
    revalidation_conditions_apply(request,
                                  revalidation_conditions(last_modified.empty() ? nullptr : last_modified.c_str(),
                                                          etag.empty() ? nullptr : etag.c_str(), stored));
}

void header_variables(CONNECTION_T* connection, std::string prefix, HTTP_HEADER_LIST& lines) {
    if (!connection) return;
    // One name buffer for all lines: every response (cache hits too) comes
    // here with a dozen lines.
    char name[64 + HEADER_VARIABLE_NAME_MAX + 2];
    size_t stem = std::min<size_t>(prefix.size(), 64);
    memcpy(name, prefix.data(), stem);
    name[stem++] = '[';
    for (const HTTP_HEADER& entry : lines) {
        size_t length = std::min<size_t>(entry.name.size(), HEADER_VARIABLE_NAME_MAX);
        for (size_t i = 0; i < length; i++) name[stem + i] = char(tolower((unsigned char)entry.name[i]));
        name[stem + length] = ']';
        variables_set(connection->variables, std::string_view(name, stem + length + 1), entry.value);
    }
}
