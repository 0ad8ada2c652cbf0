// The steps of the request driver, shared by the files that hold them, and
// the services the road calls on other parts of the proxy. handle_request
// (request.h) runs the steps in order; docs/request-road.md lists them.
#ifndef QUORVANEL_REQUEST_STEPS_H
#define QUORVANEL_REQUEST_STEPS_H
#include "accesslog.h"
#include <cstdint>
#include <cstdlib>
#include <memory>

struct CONNECTION_T;
struct url_command_t;

// Heap text from header_get, released with free().
struct RequestTextFree {
    void operator()(char* text) const { free(text); }
};
using RequestText = std::unique_ptr<char, RequestTextFree>;

// What travels from one step to the next while one request is served.
struct RequestRoad {
    CONNECTION_T* connection;
    RequestText text;  // the raw header block until it has been parsed again
};

// A step's verdict: go on to the next step, or the request is finished
// (answered, or left with only its access-log record).
enum class Step { NEXT, DONE };

// ---- reading and parsing (request.cc) ----

// What the road does with the client's header read: parse it; refuse it
// with the "badrequest" page; answer a block the timeout cut with 408 and
// end the connection (its rest cannot be told from a next request); or end
// the request unanswered (nothing came, or the client left before its block
// ended). A cut block never goes on.
enum class HeaderEnd;
enum class HeaderVerdict { PARSE, REFUSE, TIMED_OUT_CUT, UNANSWERED };
HeaderVerdict request_header_verdict(HeaderEnd end, bool has_text);

Step request_start(RequestRoad& road);
Step request_header_read(RequestRoad& road);
Step request_header_parse(RequestRoad& road);
Step request_commands_first(RequestRoad& road);
Step request_reqheader_stage(RequestRoad& road);
Step request_header_reparse(RequestRoad& road);
Step request_commands_second(RequestRoad& road);

// ---- the request body (request_body.cc) ----
Step request_body_read(RequestRoad& road);

// ---- policy, permissions and URL commands (request_checks.cc) ----
Step request_process(RequestRoad& road);
Step request_policy_again(RequestRoad& road);
Step request_redirect_check(RequestRoad& road);
Step request_permissions(RequestRoad& road);
Step request_command_answers(RequestRoad& road);
Step request_reqcheck_stage(RequestRoad& road);

// ---- cache, server connection and dispatch (request_server.cc) ----
Step request_cache_lookup(RequestRoad& road);
// The object the lookup opened, used as a hit: false when the request was
// answered from it already (the "downloading" page); an object another
// request invalidated in the meantime is let go and the request goes on as
// a miss.
bool request_cache_hit(CONNECTION_T* connection);
// The same with the flags the lookup already read (CacheSection::hit_flags).
bool request_cache_hit(CONNECTION_T* connection, unsigned flags);
Step request_content_coding(RequestRoad& road);
Step request_server_connect(RequestRoad& road);
Step request_dispatch(RequestRoad& road);

// ---- shared helpers (request_shared.cc) ----
// They call nothing else of the driver, so calls only go from the road to
// the steps, and from the steps to the services and these helpers.

// Records a request that ends here: cache code, peer code 1 (DIRECT), peer
// "quorvanel", status.
void request_log_ended(CONNECTION_T* connection, CacheCode cache_code, int status);
// As above with size 0 and the filter fields, for a request that gets no
// answer at all.
void request_log_unanswered(CONNECTION_T* connection, int status, const char* filter, const char* reason);
// Erases and sets "FILTER" and "REASON".
void request_filter_variables(CONNECTION_T* connection, const char* filter, const char* reason);
// Answers with a template (nothing when there is no template section).
void request_template_send(CONNECTION_T* connection, const char* name, int code);
// The request's method, host and URL variables ("HTTP_HOST" ... "HTTP_PORT").
void request_url_variables(CONNECTION_T* connection);
// The request's body, wherever it is read from the client, must keep coming
// from here on (request_pace_judge); a new request starts afresh.
void request_pace_start(CONNECTION_T* connection);
// Copies method, URL, User-Agent and Referer into the access-log record.
void request_log_request(CONNECTION_T* connection);
// True when the client hung up while its request waited (on a lookup, for
// one): its socket is then marked closed and logged, and the request goes
// no further, so that nothing is fetched for nobody, and it writes no
// access-log record (status 0). A request without a client socket (an
// internal fetch) never left.
bool request_client_left(CONNECTION_T* connection);
// The thread slot shows the request's address, URL and method.
void request_slot_update(CONNECTION_T* connection);
// The command of that name among the connection's, or null.
url_command_t* request_command(CONNECTION_T* connection, const char* name);

// Refusals made by the driver itself, each answered with its template.
enum class Refusal { CONNECT_METHOD, CONNECT_PORT, CONNECT_SELF, FORM, MALFORMED, LOOP, BAD_PROTOCOL, VERSION };
void request_refuse(CONNECTION_T* connection, Refusal refusal);
// A CONNECT that would open a tunnel into one of the proxy's own listeners,
// which could nest without end; refused (CONNECT_SELF) here when it would.
bool request_connect_self_refused(CONNECTION_T* connection);
// The upload refusal: `size` is what the client announced (or sent so far),
// `limit` the bound it passed.
void request_refuse_upload(CONNECTION_T* connection, uint64_t size, uint64_t limit);

// ---- services of other parts (request_services.cc) ----
// Each is the one place where the road reaches a part that may not be built
// yet; until then it acts as the part would when it has nothing to do. They
// call no step, only the shared helpers above.

// Active profiles of the request; also applies the general rule's timeouts.
void request_profiles_update(CONNECTION_T* connection);
// Category scores of the request's host, once per request.
void request_category_scores(CONNECTION_T* connection);
// Limit rules: true when the request was refused and answered.
bool request_limits_refused(CONNECTION_T* connection);
// Redirect rules on the request URL: true when a redirect was sent.
bool request_redirected(CONNECTION_T* connection);
// Header filtering of the request lines.
void request_headers_filter(CONNECTION_T* connection);
// Whether the request is for the web interface, and serving it.
bool request_for_interface(CONNECTION_T* connection);
void request_interface_serve(CONNECTION_T* connection);
// Client keep-alive as the request asks for it.
void request_keepalive_decide(CONNECTION_T* connection);
// Whether the client takes gzip or deflate bodies.
bool request_accepts_encoded(CONNECTION_T* connection);
// Counts the request's host in the statistics.
void request_count_host(CONNECTION_T* connection);
// Diagnostic pages of URL commands; each answers the client.
void request_show_limits(CONNECTION_T* connection);
void request_show_profiles(CONNECTION_T* connection);
void request_show_cache(CONNECTION_T* connection);
void request_show_filter(CONNECTION_T* connection);
void request_show_proxytest(CONNECTION_T* connection);
// Queues the URL for prefetching; false when it does not parse.
bool request_prefetch_queue(CONNECTION_T* connection);
// Cache lookup: whether the request may be served from the cache, and the
// object for it (stored in cachemap, with the hit's flags in *flags and what
// its answer reads in cached_answer; false when there is none).
bool request_cacheable(CONNECTION_T* connection);
bool request_cache_open(CONNECTION_T* connection, unsigned* flags);
// Upstream choice, then the server connection: 0 or more on success, else
// a failure code of the outgoing connections (net_connect.h).
void request_forward_choose(CONNECTION_T* connection);
int request_protocol_start(CONNECTION_T* connection);
// The failure status the client gets for a negative request_protocol_start.
int request_connect_failure_status(int code);
// The handlers.
void request_protocol_connect(CONNECTION_T* connection);
void request_protocol_http(CONNECTION_T* connection);
void request_protocol_ftp(CONNECTION_T* connection);

// ---- general section values, with its defaults when there is none ----
uint64_t request_upload_buffer_limit(CONNECTION_T* connection);
bool request_connect_port_allowed(CONNECTION_T* connection, int port);
bool request_compress_in(CONNECTION_T* connection);

#endif
