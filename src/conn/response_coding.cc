// Response content coding for a connection: the policy (the client's
// Accept-Encoding, the general section's rule, a coding the proxy asked for
// itself) over Filebuf's coding by name, and Filebuf's connection members.
#include "response_coding.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "mem.h"
#include "misc.h"
#include <algorithm>
#include <cstdlib>

const char* response_coding_choose(const char* accept_encoding) {
    if (!accept_encoding) return nullptr;
    if (s_strcasestr(accept_encoding, "gzip")) return "gzip";
    if (s_strcasestr(accept_encoding, "deflate")) return "deflate";
    return nullptr;
}

// The header must be there to carry the new Content-Encoding.
int response_coding_encode(CONNECTION_T* connection, Filebuf* body) {
    if (!connection || !body || !connection->header || !connection->rheader || !general_section) return 0;
    const char* accepted = client_accept_encoding(connection);
    if ((connection->flags & CONN_ASKED_ENCODING) || !accepted) return 0;
    if (general_section->compressout_get(connection) != 1) return 0;
    const char* coding = response_coding_choose(accepted);
    if (!coding || !filebuf_encode(body, coding)) return 0;
    free(connection->rheader->content_encoding);
    connection->rheader->content_encoding = xstrdup(coding);
    return 1;
}

uint64_t response_coding_decode_cap(uint64_t buffer_limit) { return std::min<uint64_t>(buffer_limit, UNCOMPRESS_LIMIT); }

int response_coding_decode_bounded(CONNECTION_T* connection, Filebuf* body) {
    if (!connection || !body || !connection->rheader) return FILEBUF_DECODE_FAILED;
    return filebuf_decode_upto(body, connection->rheader->content_encoding,
                               response_coding_decode_cap(download_buffer_limit_of(connection)));
}

int response_coding_decode(CONNECTION_T* connection, Filebuf* body) {
    return response_coding_decode_bounded(connection, body) == FILEBUF_DECODED ? 1 : 0;
}

// Filebuf's own names for the two, which plug-ins bind to.
int Filebuf::Encode(CONNECTION_T* connection) { return response_coding_encode(connection, this); }

int Filebuf::Decode(CONNECTION_T* connection) { return response_coding_decode(connection, this); }
