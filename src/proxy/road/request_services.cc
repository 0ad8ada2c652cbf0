// Where the driver's road reaches other parts of the proxy: profiles and
// policy sections, the web interface, the statistics, the cache, upstream
// forwarding and the protocol handlers. Each function is the one call
// point of its service.
#include "cache.h"
#include "cache_fresh.h"
#include "connection.h"
#include "diagnostic_page.h"
#include "fetch_failure.h"
#include "forward.h"
#include "general.h"
#include "header.h"
#include "header_filter.h"
#include "interface_handle.h"
#include "interface_request.h"
#include "limit.h"
#include "limit_show.h"
#include "log.h"
#include "net_connect.h"
#include "orvex.h"
#include "prefetch.h"
#include "request_steps.h"
#include "proto_connect.h"
#include "profiles.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "proxy_test_page.h"
#include "protocol.h"
#include "redirect.h"
#include "statcount.h"
#include "url.h"
#include "url_filter.h"
#include <cstring>
#include <strings.h>

namespace {

// Until a diagnostic page exists its command gets the generic page.
void page_missing(CONNECTION_T* connection) { request_template_send(connection, "unknown", 404); }

}  // namespace

void request_profiles_update(CONNECTION_T* connection) {
    // Applies the general rule's timeouts itself.
    if (profile_section) profile_section->profiles_update(connection);
    else if (general_section) general_section->set_general_properties(connection);
}

void request_category_scores(CONNECTION_T* connection) { orvex_first(connection); }

bool request_limits_refused(CONNECTION_T* connection) {
    return limit_section && limit_section->check_and_block(connection);
}

bool request_redirected(CONNECTION_T* connection) {
    return redirect_section && redirect_section->redirect_do(connection, 0) == 1;
}

void request_headers_filter(CONNECTION_T* connection) {
    if (header_section) header_section->filter(connection, 1);
}

bool request_for_interface(CONNECTION_T* connection) { return interface_request(connection); }

void request_interface_serve(CONNECTION_T* connection) { interface_handle_request(connection); }

// The HTTP exchange decides again, by the same rule, before it answers.
void request_keepalive_decide(CONNECTION_T* connection) { keepalive_check_client(connection); }

bool request_accepts_encoded(CONNECTION_T* connection) { return accepts_encoded_content(connection) != 0; }

void request_count_host(CONNECTION_T* connection) { statincr_hosts(connection); }

void request_show_limits(CONNECTION_T* connection) { limits_show(connection); }

void request_show_profiles(CONNECTION_T* connection) { show_profiles(connection); }

void request_show_cache(CONNECTION_T* connection) { cache_show(connection); }

void request_show_filter(CONNECTION_T* connection) {
    if (filter_section) filter_section->check_show(connection);
    else page_missing(connection);
}

void request_show_proxytest(CONNECTION_T* connection) { show_proxytest(connection); }

bool request_prefetch_queue(CONNECTION_T* connection) {
    const HEADER* header = connection->header;
    URL* url = header->full_url ? url_parse(header->full_url) : nullptr;
    if (!url) return false;
    // The queue owns the URL from here on, whatever it decides.
    if (prefetch_section)
        prefetch_section->queue_add(url, &header->header_list, connection->transfer_allowance, 1,
                                    prefetch_requester_of(connection));
    else url_free(url);
    return true;
}

bool request_cacheable(CONNECTION_T* connection) { return cacheable(connection->header) == 1; }

bool request_cache_open(CONNECTION_T* connection, unsigned* flags) {
    HEADER* header = connection->header;
    if (!cache_section || !header->full_url) return false;
    bool offline = (connection->flags & CONN_OFFLINE) != 0;
    int open_flags = offline ? int(CACHE_OFFLINE) : 0;
    // Lookup, the hit's flags and what its answer reads in one hold of the
    // cache lock; the answer's part is kept with the connection.
    thread_local CacheSection::AnswerView view;
    connection->cached_answer.taken = false;
    connection->cachemap =
        cache_section->open_hit(connection, header->full_url, open_flags, offline ? nullptr : header, flags, &view);
    if (!connection->cachemap) return false;
    CONNECTION_T::CachedAnswer& answer = connection->cached_answer;
    answer.taken = !view.header_text.empty();
    answer.finished = view.finished;
    answer.header_text.swap(view.header_text);
    answer.stored = view.stored;
    answer.flags = view.flags;
    answer.body_size = view.body_size;
    return true;
}

void request_forward_choose(CONNECTION_T* connection) {
    if (forward_section) forward_section->forward_do(connection);
}

int request_protocol_start(CONNECTION_T* connection) { return protocol_start(connection); }

int request_connect_failure_status(int code) { return fetch_failure_status(fetch_failure_of_connect(code)); }

void request_protocol_connect(CONNECTION_T* connection) { protocol_connect(connection); }

void request_protocol_http(CONNECTION_T* connection) { protocol_http(connection); }

void request_protocol_ftp(CONNECTION_T* connection) { protocol_ftp(connection); }

uint64_t request_upload_buffer_limit(CONNECTION_T* connection) {
    return general_section ? general_section->maxubuffer_get(connection) : 0;
}

bool request_connect_port_allowed(CONNECTION_T* connection, int port) {
    return !general_section || general_section->cportrange_check(connection, port) == 1;
}

bool request_compress_in(CONNECTION_T* connection) {
    return general_section && general_section->compressin_get(connection) == 1;
}
