// The request body on the driver's road: read whole into the connection's
// body buffer when it fits the upload buffer limit, else left on the wire
// for the HTTP exchange to relay; a chunked body is de-chunked here so that
// it goes on with a Content-Length and none of its bytes can be taken for
// the client's next request.
#include "connection_body.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "request_steps.h"
#include "socket.h"
#include <algorithm>

namespace {

// The user's upload limit; -1 (the default) is no limit at all.
uint64_t user_upload_limit(const CONNECTION_T* connection) {
    return connection->upload_limit < 0 ? UINT64_MAX : uint64_t(connection->upload_limit);
}

// A body that is cut short or broken goes nowhere: sent on, it would pass
// for the whole of what the client meant to send. A client still there is
// told so with the "badrequest" page; the connection ends either way, since
// the rest of the body cannot be told from a next request.
Step body_unusable(CONNECTION_T* connection) {
    connection->keepalive = 0;
    if (connection->header) connection->header->hdr_flags &= ~HDR_HAS_BODY;
    bool client_gone = !connection->client || connection->client->closed || (connection->flags & CONN_CLIENT_GONE);
    int64_t sent = 0;
    if (!client_gone) {
        request_template_send(connection, "badrequest", 400);
        sent = connection->log_entry.size;
    }
    request_log_unanswered(connection, 400, "security-restrictions", "invalid request body");
    connection->log_entry.size = sent;
    return Step::DONE;
}

Step body_buffer(CONNECTION_T* connection) {
    delete connection->body;
    connection->body = http_transfer_filebuf(connection, SIDE_CLIENT);
    if (connection->flags & CONN_TRANSFER_FAILED) return body_unusable(connection);
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", "handle_request", __LINE__,
           size_t(connection->body->size));
    return Step::NEXT;
}

void body_empty(CONNECTION_T* connection) {
    delete connection->body;
    connection->body = new Filebuf();
}

// A body with a Content-Length. Held in memory only up to the upload buffer
// limit, also when credentials or an authenticating upstream proxy would
// like it kept for a second try: a larger one is relayed as it arrives.
Step body_with_length(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    uint64_t length = header->content_length;
    if (length > user_upload_limit(connection)) {
        request_refuse_upload(connection, length, user_upload_limit(connection));
        return Step::DONE;
    }
    connection->request_length = length;
    uint64_t buffer_limit = request_upload_buffer_limit(connection);
    if (length <= buffer_limit) return body_buffer(connection);
    body_empty(connection);
    connection->flags |= CONN_DIRECT_POST;
    putlog(LOG_DEBUG | LOG_REQUEST, "content (%zu) exceeds maximum upload buffer size (%d)", size_t(length),
           int(std::min<uint64_t>(buffer_limit, INT32_MAX)));
    return Step::NEXT;
}

// A chunked body: read and de-chunked whole within both the user's upload
// limit and the upload buffer limit, then carried with a Content-Length.
Step body_chunked(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    uint64_t limit = std::min(user_upload_limit(connection), request_upload_buffer_limit(connection));
    body_empty(connection);
    BodyStatus status = http_chunked_read(connection, SIDE_CLIENT, connection->body, limit);
    if (status == BODY_TOO_LARGE) {
        // The rest of the body is still on the wire: answer and close.
        request_refuse_upload(connection, connection->body->size, limit);
        return Step::DONE;
    }
    if (status != BODY_COMPLETE) return body_unusable(connection);
    header->chunked = 0;
    header->hdr_flags |= HDR_HAS_LENGTH;
    header->content_length = connection->body->size;
    connection->request_length = connection->body->size;
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of chunked POSTDATA", "handle_request", __LINE__,
           size_t(connection->body->size));
    return Step::NEXT;
}

}  // namespace

Step request_body_read(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    HEADER* header = connection->header;
    Step next = Step::NEXT;
    if (header->chunked) next = body_chunked(connection);
    else if ((header->hdr_flags & HDR_HAS_LENGTH) && header->content_length != 0) next = body_with_length(connection);
    else body_empty(connection);
    if (next == Step::NEXT) request_url_variables(connection);
    return next;
}
