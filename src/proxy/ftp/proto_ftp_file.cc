// The FTP client's file road: the parent directory's listing gives size and
// date, a held cache object is revalidated against that date, and the file
// is retrieved (only after the server accepted the RETR) and relayed or
// buffered like an HTTP body, stored for anonymous users.
#include "cache.h"
#include "cache_fresh.h"
#include "connection.h"
#include "connection_body.h"
#include "connection_header.h"
#include "dirlist.h"
#include "filebuf.h"
#include "ftp_control.h"
#include "ftp_data.h"
#include "ftp_reply.h"
#include "general.h"
#include "header.h"
#include "hooks.h"
#include "http_date.h"
#include "log.h"
#include "proto_ftp_steps.h"
#include "proto_http.h"
#include "proto_http_buffer.h"
#include "proto_http_cache.h"
#include "proxy_headers.h"
#include "socket.h"
#include "statcount.h"
#include "timeutil.h"
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <strings.h>

namespace {

struct ListFree {
    void operator()(dir_t* list) const {
        if (list) dir_list_free(list);
    }
};
using DirList = std::unique_ptr<dir_t, ListFree>;

struct FileInfo {
    bool found = false;
    uint64_t size = 0;
    struct tm tm {};
};

// The parent's listing, or false when it could not be had.
bool parent_listing(FtpRequest& r, FileInfo& info) {
    CONNECTION_T* c = r.c;
    FtpData data = ftp_data_open(c, "LIST");
    if (!data.socket) return false;
    Filebuf listing;
    bool whole = ftp_data_read_all(data, &listing, FTP_LISTING_MAX, c->timeout > 0 ? c->timeout : ftp_timeout(c));
    if (whole) {
        ftp_data_close(c, data);
    } else {
        delete data.socket;
        r.pool_forbidden = true;
    }
    std::string leaf = ftp_path_leaf(r.path);
    DirList entries(dir_list_parse(&listing));
    for (dir_t* entry = entries.get(); entry; entry = entry->next) {
        if (entry->type == 1 || leaf != entry->name) continue;
        info.found = true;
        info.size = entry->size;
        info.tm = entry->tm;
        break;
    }
    return true;
}

std::string response_text(const FileInfo& info) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    if (info.found) {
        struct tm when = info.tm;
        timegm(&when);  // the weekday of the listed date
        char date[64];
        strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &when);
        text += std::string("Last-Modified: ") + date + "\r\n";
        text += "Content-Length: " + std::to_string(info.size) + "\r\n";
    }
    return text + "\r\n";
}

void object_drop(CONNECTION_T* c) {
    if (c->cachemap) exchange_cache_drop(c);
}

// --- delivery ----------------------------------------------------------------

// A whole body: the hooks and the response processing, then the header
// with the body's length and the body.
int buffered_deliver(FtpRequest& r, Filebuf* body, bool from_cache = false) {
    CONNECTION_T* c = r.c;
    if (c->flags & CONN_CLIENT_GONE) return ftp_answered(r);
    if (hooks.Execute(prerespmod, c, body) == 1) return ftp_answered(r);
    if (!process_response(c, body)) return ftp_answered(r);
    if (hooks.Execute(postrespmod, c, body) == 1) return ftp_answered(r);
    HEADER* response = c->rheader;
    response->hdr_flags |= HDR_HAS_LENGTH;
    response->content_length = body->size;
    header_send(response, c, SIDE_CLIENT, SEND_CLIENT);
    if (body->size > 0) http_send_body(c, body);
    if (from_cache) r.cache_body_sent = int64_t(body->size);
    return ftp_answered(r);
}

// The part of a body held to the download buffer went past it: the rest is
// not held, and everything goes out as it came, unscored.
void buffering_stopped(CONNECTION_T* c, const Filebuf* part, const char* what) {
    putlog(LOG_WARNING | LOG_REQUEST,
           "warn: [IP:%s] %s %s exceeds maximum download buffer size: buffering stopped after %" PRIu64
           " bytes, rest relayed unfiltered",
           connection_client_name(c), what, ftp_url(c), uint64_t(part->size));
    c->flags &= ~CONN_BUFFERED;
}

// A stored copy past the download buffer (the listed size that chose
// buffering need not be the stored one's; it may still be being written):
// its header, the part read, then the rest, following its writer.
int cached_capped_deliver(FtpRequest& r, Filebuf* part) {
    buffering_stopped(r.c, part, "cached file");
    r.cache_body_sent = exchange_cache_answer_rest(r.c, part);
    return ftp_answered(r);
}

int cached_serve(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    if (!transfer_limit_check(c)) return ftp_answered(r);
    xcache_header_update(c, 0);
    if (c->flags & CONN_BUFFERED) {
        StoredBody got = StoredBody::FAILED;
        std::unique_ptr<Filebuf> body(exchange_cache_read_body(c, download_buffer_limit_of(c), &got));
        if (got == StoredBody::PAST_CAP) return cached_capped_deliver(r, body.get());
        if (got == StoredBody::FAILED) {
            c->keepalive = 0;
            return ftp_fail(r);
        }
        return buffered_deliver(r, body.get(), true);
    }
    int64_t sent = exchange_cache_answer(c);
    if (sent > 0) r.cache_body_sent = sent;
    return ftp_answered(r);
}

// The held object is confirmed by the listed date, or given up.
bool revalidated(FtpRequest& r, const FileInfo& info) {
    CONNECTION_T* c = r.c;
    std::string url = exchange_cache_url(c->cachemap);
    // The listed date read the way the cache read the stored one.
    time_t listed = http_date_or_zero(c->rheader->last_modified);
    if (!info.found || listed == 0 || listed != exchange_cache_lastmod(c->cachemap)) {
        statdecr_cachehit(c);
        statincr_cachemiss(c);
        statincr_cacherefreshmiss(c);
        c->log_entry.set_cachecode(TCP_REFRESH_MISS);
        putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", connection_client_name(c), url.c_str());
        exchange_cache_drop(c);
        c->flags &= ~CONN_REVALIDATE;
        return false;
    }
    putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", connection_client_name(c), url.c_str());
    statincr_cacherefreshhit(c);
    c->log_entry.set_cachecode(TCP_REFRESH_HIT);
    c->flags = (c->flags & ~CONN_REVALIDATE) | CONN_VALIDATED;
    exchange_cache_validated(c->cachemap);
    char* stored = exchange_cache_headers(c->cachemap);
    bool made = stored && ftp_response_make(c, stored);
    free(stored);
    if (!made) return false;
    time_t now = utc_time(nullptr);
    time_t when = exchange_cache_stored(c->cachemap);
    header_age_set(c->rheader, uint64_t(now > when ? now - when : 0));
    return true;
}

void object_create(FtpRequest& r, const FileInfo& info, const std::string& text) {
    CONNECTION_T* c = r.c;
    // Another user's files may be theirs alone.
    if (!info.found || strcasecmp(r.user.c_str(), "anonymous") != 0) return;
    c->cachemap = exchange_cache_create(c, text.c_str(), false);
    if (!c->cachemap) return;
    putlog(LOG_CACHE, "ftp: [IP:%s] create: %s", connection_client_name(c), ftp_url(c));
    c->flags |= CONN_STORING;
}

// The file (or what is left of it) relayed to the client as it arrives.
int relayed(FtpRequest& r, FtpData& data, int64_t size) {
    CONNECTION_T* c = r.c;
    ftp_transfer(c, SIDE_SERVER, data.socket, size);
    if (!ftp_data_close(c, data) || (c->flags & CONN_TRANSFER_FAILED)) {
        c->keepalive = 0;
        c->flags |= CONN_TRANSFER_FAILED;  // the worker gives up a half-stored object
    }
    return ftp_answered(r);
}

int retrieve(FtpRequest& r, const FileInfo& info) {
    CONNECTION_T* c = r.c;
    FtpData data = ftp_data_open(c, "RETR " + r.path);
    if (!data.socket) {
        object_drop(c);
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to retrieve FTP file %s %s", connection_client_name(c), ftp_method(c),
               ftp_url(c));
        return ftp_fail_page(r, "nofile", 404, 404);
    }
    data.socket->CallBackAdd(protocol_ftp_read_callback, c, SOCKET_EVENT_READ);
    int64_t size = info.found ? int64_t(info.size) : -1;
    if (c->flags & CONN_BUFFERED) {
        buffertimeout_set(c);
        // A listed size was judged against the download buffer; a file without
        // one shows its size only as it arrives, and is held no further.
        bool stopped = false;
        std::unique_ptr<Filebuf> body(
            info.found ? ftp_transfer_filebuf(c, SIDE_SERVER, data.socket, size)
                       : ftp_transfer_filebuf_upto(c, data.socket, download_buffer_limit_of(c), &stopped));
        if (stopped && !(c->flags & CONN_TRANSFER_FAILED)) {
            buffering_stopped(c, body.get(), "file without a size");
            header_send(c->rheader, c, SIDE_CLIENT, SEND_CLIENT);
            http_send_body(c, body.get());
            return relayed(r, data, size);
        }
        bool closed_cleanly = ftp_data_close(c, data);
        if (!closed_cleanly || (c->flags & CONN_TRANSFER_FAILED)) {
            // A file that did not arrive whole is neither sent as whole nor kept.
            object_drop(c);
            c->keepalive = 0;
            return ftp_fail_page(r, "nofile", 404, 404);
        }
        return buffered_deliver(r, body.get());
    }
    header_send(c->rheader, c, SIDE_CLIENT, SEND_CLIENT);
    return relayed(r, data, size);
}

}  // namespace

int ftp_file_serve(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    std::string parent = ftp_path_parent(r.path);
    int code = ftp_text_sendable(parent) && ftp_command_send(c, "CWD", parent) ? ftp_reply_read(c).code : 550;
    if (code < 0) return ftp_fail_fetch(r, "noconnect", ftp_silence(c));  // no reply: the client is answered still
    if (code == 550) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] file not found %s %s", connection_client_name(c), ftp_method(c),
               ftp_url(c));
        return ftp_fail_page(r, "nofile", 404, 404);
    }
    if (code < 200 || code >= 300) {
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", connection_client_name(c),
               ftp_method(c), ftp_url(c));
        return ftp_fail_fetch(r, "badresponse", FetchFailure::BAD_ANSWER);
    }
    FileInfo info;
    if (!parent_listing(r, info)) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", connection_client_name(c), ftp_method(c),
               ftp_url(c));
        return ftp_fail_fetch(r, "noconnect", FetchFailure::BAD_ANSWER);
    }
    std::string text = response_text(info);
    if (!ftp_response_make(c, text)) return ftp_fail_fetch(r, "badresponse", FetchFailure::BAD_ANSWER);
    keepalive_check_client(c);
    if (!info.found) {
        c->keepalive = 0;  // the body ends with the connection
        object_drop(c);
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file information %s %s",
               connection_client_name(c), ftp_method(c), ftp_url(c));
    }
    if ((c->flags & CONN_PROCESS) && buffer_check(c)) c->flags |= CONN_BUFFERED;
    putlog(LOG_DEBUG, "[IP:%s] buffering: %d processing: %d", connection_client_name(c),
           (c->flags & CONN_BUFFERED) ? 1 : 0, (c->flags & CONN_PROCESS) ? 1 : 0);
    if (c->cachemap && (c->flags & CONN_REVALIDATE) && revalidated(r, info)) return cached_serve(r);
    object_drop(c);  // whatever is still held is not this file's copy
    object_create(r, info, text);
    if (!transfer_limit_check(c)) {
        object_drop(c);
        return ftp_answered(r);
    }
    xcache_header_update(c, 1);
    if (c->flags & CONN_NO_BODY) {
        header_send(c->rheader, c, SIDE_CLIENT, SEND_CLIENT);
        object_drop(c);
        return ftp_answered(r);
    }
    return retrieve(r, info);
}
