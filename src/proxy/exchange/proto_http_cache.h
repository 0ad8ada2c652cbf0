// The HTTP exchange's view of the object cache and of the HTML stream that
// is fed with response bodies: the few things it asks of a cached object,
// named by what it wants, so the exchange reads as its own steps.
#ifndef QUORVANEL_PROTO_HTTP_CACHE_H
#define QUORVANEL_PROTO_HTTP_CACHE_H
#include <cstdint>
#include <ctime>
#include <string>

struct CACHEMAP;
struct CONNECTION_T;
struct HEADER;
class Filebuf;

// Whether a request or response may use the cache.
bool exchange_cacheable(HEADER* header);
// A heap copy of the object's stored response header text, or null.
char* exchange_cache_headers(CACHEMAP* object);

// What answering from a held object reads of it, taken once with its header
// text; `taken` stays false until then.
struct ExchangeCacheView {
    bool taken = false;
    time_t stored = 0;
    bool stale = false;
    bool writing = false;
    uint64_t body_size = 0;
};
// exchange_cache_headers, filling `view` under the same hold of the lock.
char* exchange_cache_headers_view(CACHEMAP* object, ExchangeCacheView* view);
// The same for the connection's held object, from what its lookup read
// (cached_answer) when that is still the object's, else as above.
char* exchange_cache_headers_view(CONNECTION_T* connection, ExchangeCacheView* view);
// When the object was stored (or last validated), UTC seconds; 0 without one.
time_t exchange_cache_stored(CACHEMAP* object);
// The object's stored Last-Modified time; 0 when it has none.
time_t exchange_cache_lastmod(CACHEMAP* object);
// The stored response's ETag value; "" when it had none.
std::string exchange_cache_etag(CACHEMAP* object);
// The object's URL, for log lines.
std::string exchange_cache_url(CACHEMAP* object);
// Body bytes the object holds.
uint64_t exchange_cache_body_size(CACHEMAP* object);
bool exchange_cache_stale(CACHEMAP* object);
// A writer is still filling the object.
bool exchange_cache_writing(CACHEMAP* object);

// Opens a new object for the request's response: with `discard` it only
// carries a buffered download (short-lived, kept whatever its size). Null
// when the cache takes nothing.
CACHEMAP* exchange_cache_create(CONNECTION_T* connection, const char* header_text, bool discard);
// The object is kept although rules or size would refuse it.
void exchange_cache_force(CACHEMAP* object);
// The object is held to the cache's rules and size again.
void exchange_cache_unforce(CACHEMAP* object);
// The stored body passed the content checks.
void exchange_cache_mark_clean(CACHEMAP* object);
// The object is held for a detached client's next request; other clients
// get the "downloading" page meanwhile.
void exchange_cache_hold_for_client(CACHEMAP* object);
// The server confirmed the object.
void exchange_cache_validated(CACHEMAP* object);
// Gives up the connection's object for good (invalidated) and clears it.
void exchange_cache_drop(CONNECTION_T* connection);

// Writes the object's body to the client; bytes written, also of a body cut
// because its writer failed (the client's connection then ends).
int64_t exchange_cache_send(CONNECTION_T* connection);
// Writes the response header (rheader) and then the object's body to the
// client, a small body in the same write; body bytes written, as above.
int64_t exchange_cache_answer(CONNECTION_T* connection);
// Seconds a reader of an object waits for its writer to add bytes before it
// takes the writer as stalled: the client's read timeout.
int exchange_cache_patience(const CONNECTION_T* connection);
// How much of a stored body exchange_cache_read_body got.
enum class StoredBody {
    WHOLE,     // all of it, within the cap
    PAST_CAP,  // the first `cap` bytes; the rest goes with exchange_cache_answer_rest
    FAILED,    // given up before it was whole (its writer failed or stalled)
};
// The object's body in a new buffer, following its writer, but no more than
// `cap` bytes of it; `got` says which. Never null.
Filebuf* exchange_cache_read_body(CONNECTION_T* connection, uint64_t cap, StoredBody* got);
// Answers with a stored body that went past the cap of
// exchange_cache_read_body: the response header (rheader), the part read,
// then the rest from the object, following its writer. Body bytes written.
int64_t exchange_cache_answer_rest(CONNECTION_T* connection, Filebuf* part);
// Answers the client with the "downloading" page of the object.
void exchange_cache_send_status(CONNECTION_T* connection);
// Feeds the HTML stream the object's stored body, under the cache lock.
void exchange_cache_stream_feed(CONNECTION_T* connection);

// The connection's HTML stream: more bytes, and the end of the document.
void exchange_stream_add(CONNECTION_T* connection, const char* data, unsigned length);
void exchange_stream_end(CONNECTION_T* connection);

#endif
