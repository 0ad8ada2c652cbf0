// Recognises requests for the reserved web-interface host.
#include "interface_request.h"
#include "connection.h"
#include "header.h"
#include <cstring>
#include <strings.h>

const char INTERFACE_HOST[] = "quorvanel.cfg";

namespace {

const size_t INTERFACE_HOST_LENGTH = sizeof INTERFACE_HOST - 1;

bool is_interface_host(const char* host) { return host && strcasecmp(host, INTERFACE_HOST) == 0; }

// A path such as "/quorvanel.cfg/stats".
bool path_names_interface(const char* path) {
    return path && path[0] && strncasecmp(path + 1, INTERFACE_HOST, INTERFACE_HOST_LENGTH) == 0;
}

}  // namespace

int isthis_interface_request(CONNECTION_T* connection) {
    if (!connection || !connection->header) return 0;
    HEADER* header = connection->header;
    if (header->request_kind != HDR_ORIGIN) return is_interface_host(header->host) ? 1 : 0;
    if (path_names_interface(header->path)) return 1;
    if (is_interface_host(header->host_header)) {
        header->request_kind = HDR_ABSOLUTE;
        return 1;
    }
    return 0;
}
