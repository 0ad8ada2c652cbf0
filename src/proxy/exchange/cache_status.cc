// The answer to a client whose object is still being downloaded into the
// cache by another request: a page that reloads itself and shows progress.
#include "cache.h"
#include "connection.h"
#include "header.h"
#include "templates.h"
#include <cstdio>

void CacheSection::send_status(CONNECTION_T* connection, CACHEMAP* object) {
    char transferred[32], mtime[32], size[32];
    mutex_lock();
    snprintf(transferred, sizeof transferred, "%zu", size_t(object->size - object->header_len));
    snprintf(mtime, sizeof mtime, "%lu", (unsigned long)object->stored);
    if (object->header && (object->header->hdr_flags & HDR_HAS_LENGTH))
        snprintf(size, sizeof size, "%zu", size_t(object->header->content_length));
    else
        snprintf(size, sizeof size, "0");
    unlock();
    connection->variables["TRANSFERRED"] = transferred;
    connection->variables["MTIME"] = mtime;
    connection->variables["SIZE"] = size;
    if (template_section) template_section->send("downloading", connection, 200);
}
