// The FTP client's road: start (log, counters, form, login values), login
// (skipped on a pooled connection that still answers), then the path as a
// directory (listing page, actions) or, when CWD refuses it, as a file.
#include "proto_ftp.h"
#include "connection.h"
#include "compat.h"
#include "connection_header.h"
#include "dirlist.h"
#include "filebuf.h"
#include "ftp_control.h"
#include "ftp_data.h"
#include "ftp_reply.h"
#include "ftp_settings.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "proto_ftp_steps.h"
#include "proto_http_cache.h"
#include "protocol.h"
#include "show_dirlist.h"
#include "show_filebuf.h"
#include "socket.h"
#include "statcount.h"
#include "templates.h"
#include "url.h"
#include "urlcommand.h"
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <strings.h>

namespace {

// Serves one ftp URL by carrying an FtpRequest through request_start, login and CWD, then a
// directory or file step. A 2xx to CWD means a directory; any other reply hands the path to
// ftp_file_serve. A step that answers the client ends in ftp_answered, which logs and returns 1;
// one that fails ends in ftp_fail, which returns -1 and clears server_keepalive. Replies carry no
// mark of their command, so each has to be read before the next command is sent. pool_forbidden
// marks a connection where that order may be lost or whose state a raw command may have changed.
std::string decoded(const char* text, size_t length) {
    char* plain = url_decode(text ? text : "", unsigned(length));
    std::string out = plain ? plain : "";
    free(plain);
    return out;
}

void request_start(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    HEADER* request = c->header;
    putlog((c->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", ftp_method(c), ftp_url(c));
    statincr_ftprequests(c);
    r.raw_path = request->path ? request->path : "/";
    // The query is cut off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?order=ascending" gives the path "/a?b" and a form with order.
    size_t query = r.raw_path.find('?');
    if (query != std::string::npos) {
        r.form.parse(r.raw_path.c_str() + query + 1);
        r.raw_path.erase(query);
    }
    // A path that was only a query is now empty; directory_serve calls back() on raw_path and
    // needs at least one character.
    if (r.raw_path.empty()) r.raw_path = "/";
    r.path = decoded(r.raw_path.c_str(), r.raw_path.size());
    // A URL that names a user without a password logs in with an empty one; the section's password
    // is not mixed in. url_names_user is also what lets actions_run change files.
    if (request->url_username) {
        r.url_names_user = true;
        r.user = decoded(request->url_username, strlen(request->url_username));
        r.password = request->url_password ? decoded(request->url_password, strlen(request->url_password)) : "";
    } else if (ftp_section) {
        // The strings are copied under the shared lock, so the login can use them later without
        // holding it through network waits.
        std::shared_lock<Section> lock(*ftp_section);
        r.user = *ftp_section->user;
        r.password = *ftp_section->password;
    }
}

// --- login ---------------------------------------------------------------

enum class Login { DONE, FAILED, AGAIN };

// The reply to USER, past the greeting of a new connection.
int user_reply(CONNECTION_T* c) {
    for (int replies = 0; replies < FTP_REPLIES_SKIPPED_MAX; replies++) {
        FtpReply reply = ftp_reply_read(c);
        if (reply.code < 0) return -1;
        // The greeting has not been read when USER is sent, so it arrives here first: 220 and then
        // 331 returns 331. A 1xx such as 120 is skipped as well.
        if (reply.code != 220 && (reply.code < 100 || reply.code >= 200)) return reply.code;
    }
    return -1;
}

void logged_in(CONNECTION_T* c) {
    // The flag makes the next request on this connection start with the TYPE probe in login_once
    // instead of USER and PASS.
    c->flags |= CONN_POOLED_SERVER;
    c->server_keepalive = 1;
}

// A reused connection that does not answer is made anew once per attempt.
Login reconnect(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    int result = protocol_reconnect(c);
    if (result >= 0) return Login::AGAIN;
    putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] connection failed again to %s %s", connection_client_name(c),
           ftp_method(c), ftp_url(c));
    // The client still deserves an answer: the connection is gone for good.
    ftp_fail_fetch(r, error_to_template(result), fetch_failure_of_connect(result));
    return Login::FAILED;
}

Login connection_failed(FtpRequest& r, int level, FetchFailure failure) {
    CONNECTION_T* c = r.c;
    putlog(level | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", connection_client_name(c), ftp_method(c),
           ftp_url(c));
    ftp_fail_fetch(r, "noconnect", failure);
    return Login::FAILED;
}

// A reply that came but refused the step: no reply at all is silence.
FetchFailure refused_or_silent(CONNECTION_T* c, int code) {
    return code < 0 ? ftp_silence(c) : FetchFailure::BAD_ANSWER;
}

Login password_refused(FtpRequest& r) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password",
           connection_client_name(r.c), r.user.c_str());
    // The page goes to the client with status 200, while the log records the refusal as 530.
    ftp_fail_page(r, "badauth", 200, 530);
    return Login::FAILED;
}

Login password_send(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    // The log shows only whether a password was given, with a fixed row of stars that does not
    // reveal its length.
    putlog(LOG_DEBUG, "FTP: sending password: %s", r.password.empty() ? "" : "********");
    if (!ftp_command_send(c, "PASS", r.password)) return password_refused(r);
    FtpReply reply = ftp_reply_read(c);
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: response: %s", reply.text.c_str());
    // A refusal of any kind is not a login.
    if (reply.code < 0 || reply.code == 530 || reply.code >= 400) return password_refused(r);
    return Login::DONE;
}

// TYPE I: binary transfers; also proves a pooled connection alive.
int binary_mode(CONNECTION_T* c) {
    if (!ftp_command_send(c, "TYPE", "I")) return -1;
    return ftp_reply_read(c).code;
}

Login login_once(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    // Also true for a kept connection without the login flag. Silence after USER then leads to a
    // reconnect instead of a failure page, since the server may have closed the idle connection.
    bool reused = (c->flags & CONN_POOLED_SERVER) || c->server_keepalive == 1;
    if (c->flags & CONN_POOLED_SERVER) {
        int code = binary_mode(c);
        // A 2xx shows that the server still answers, and it sets binary mode in the same step, so
        // the login is skipped.
        if (code >= 200 && code < 300) return Login::DONE;
        // The flag must go before the reconnect, or the next attempt would probe the new
        // connection with TYPE instead of logging in.
        c->flags &= ~CONN_POOLED_SERVER;
        return reconnect(r);
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending username: %s", r.user.c_str());
    int code = ftp_command_send(c, "USER", r.user) ? user_reply(c) : 530;
    if (code == 530) {
        putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s", connection_client_name(c), r.user.c_str());
        ftp_fail_page(r, "badauth", 530, 530);
        return Login::FAILED;
    }
    if (code < 0) return reused ? reconnect(r) : connection_failed(r, LOG_ERROR, ftp_silence(c));
    // A server that turns us away (421 and its kind) is unavailable.
    if (code >= 400) return connection_failed(r, LOG_ERROR, FetchFailure::UNREACHABLE);
    // 230 means the user is logged in without a password; other codes below 400, such as 331, lead
    // to PASS.
    if (code != 230 && password_send(r) == Login::FAILED) return Login::FAILED;
    // Without binary mode a server may convert line ends and so alter the bytes of a file.
    code = binary_mode(c);
    if (code < 200 || code >= 300) return connection_failed(r, LOG_WARNING, refused_or_silent(c, code));
    return Login::DONE;
}

// AGAIN means that a new connection stands ready, so the loop starts the login over, up to three
// attempts in all. FAILED has already sent its page; the call after the loop answers for a third
// AGAIN, which has sent none.
bool login(FtpRequest& r) {
    for (int attempt = 0; attempt < 3; attempt++) {
        switch (login_once(r)) {
        case Login::DONE: logged_in(r.c); return true;
        case Login::FAILED: return false;
        case Login::AGAIN: break;
        }
    }
    connection_failed(r, LOG_ERROR, FetchFailure::UNREACHABLE);
    return false;
}

// --- directories -----------------------------------------------------------

// A value with a line break is refused as the server would refuse it.
int cwd(FtpRequest& r, const std::string& directory) {
    // 550 rather than -1 lets protocol_ftp go on to the file step, where -1 would be reported as a
    // silent server.
    if (!ftp_text_sendable(directory)) return 550;
    if (!ftp_command_send(r.c, "CWD", directory)) return -1;
    return ftp_reply_read(r.c).code;
}

int redirect_to_directory(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    // The still encoded path is used, as a Location needs it, and the query is not carried over.
    // The slash matters to relative links: "a.txt" on a page at /pub resolves to /a.txt, at /pub/
    // to /pub/a.txt.
    std::string location = r.raw_path + "/";
    if (!ftp_text_sendable(location) ||
        !ftp_response_make(c, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"))
        return ftp_fail_fetch(r, "badresponse", FetchFailure::BAD_ANSWER);
    header_send(c->rheader, c, SIDE_CLIENT, SEND_CLIENT);
    return ftp_answered(r);
}

// One management command and its reply; the reply is read so that it cannot
// answer a later command.
void command_run(FtpRequest& r, const char* verb, const std::string& argument) {
    if (!ftp_command_send(r.c, verb, argument)) return;
    FtpReply reply = ftp_reply_read(r.c);
    // A reply that is late rather than lost could be taken for the answer to a later command, so
    // the connection is not kept.
    if (reply.code < 0) r.pool_forbidden = true;
}

// The listing page's actions. They change the server's files, so they run
// only for a login the URL names itself, and never for a prefetch.
void actions_run(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    const std::string& action = r.form["action"];
    const std::string& argument = r.form["argument"];
    const std::string& filename = r.form["filename"];
    // "rematch" sends no command; directory_serve applies it as a filter on the parsed listing.
    if (action.empty() || action == "rematch") return;
    if (!r.url_names_user || (c->flags & CONN_PREFETCH)) {
        putlog(LOG_WARNING | LOG_SECURITY, "ftp: [IP:%s] action %s ignored: the URL names no user",
               connection_client_name(c), action.c_str());
        return;
    }
    if (action == "mkdir" && !argument.empty()) {
        command_run(r, "MKD", argument);
    } else if (action == "raw" && !argument.empty()) {
        // Whatever the line changed (type, user, directory) stays with this
        // connection: it is never reused.
        r.pool_forbidden = true;
        // The reply is read to keep the following LIST in step; its code makes no difference.
        if (ftp_line_send(c, argument)) ftp_reply_read(c);
    } else if (action == "delete" && !filename.empty()) {
        command_run(r, "DELE", filename);
    } else if (action == "rmdir" && !filename.empty()) {
        command_run(r, "RMD", filename);
    } else if (action == "rename" && !argument.empty() && !filename.empty()) {
        // A rename takes two commands: RNFR names the existing file, and only a 350 asks for the
        // new name, sent with RNTO. After any other reply the rename is abandoned and the listing
        // still follows.
        if (!ftp_command_send(c, "RNFR", filename)) return;
        FtpReply reply = ftp_reply_read(c);
        if (reply.code < 0) r.pool_forbidden = true;
        if (reply.code == 350) command_run(r, "RNTO", argument);
    }
}

bool listing_read(FtpRequest& r, Filebuf* listing) {
    CONNECTION_T* c = r.c;
    FtpData data = ftp_data_open(c, "LIST");
    if (!data.socket) return false;
    // The connection's own timeout applies when it is positive, else the ftp section's.
    if (!ftp_data_read_all(data, listing, FTP_LISTING_MAX, c->timeout > 0 ? c->timeout : ftp_timeout(c))) {
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] listing of %s cut at %u bytes", connection_client_name(c),
               ftp_url(c), FTP_LISTING_MAX);
        r.pool_forbidden = true;  // the rest of the listing and its end reply are still on the way
        // ftp_data_close is bypassed on purpose of the cut: it would wait for the end reply of a
        // transfer that was not read to its end.
        delete data.socket;
        data.socket = nullptr;
        return true;
    }
    // The result is not needed, as the listing is already in the buffer; a bad end reply only
    // keeps the connection from being reused.
    ftp_data_close(c, data);
    return true;
}

struct ListFree {
    void operator()(dir_t* list) const {
        if (list) dir_list_free(list);
    }
};

int directory_serve(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    exchange_cache_drop(c);  // listings are not cached
    // The redirect comes before actions_run, so an action on a URL without the final slash is not
    // carried out.
    if (r.raw_path.back() != '/') return redirect_to_directory(r);
    // Actions run before LIST, so the page shows the directory as they left it.
    actions_run(r);
    Filebuf listing;
    if (!listing_read(r, &listing)) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", connection_client_name(c), ftp_method(c),
               ftp_url(c));
        return ftp_fail_fetch(r, "noconnect", FetchFailure::BAD_ANSWER);
    }
    // With the "raw" URL command the client gets the server's LIST text, neither parsed, filtered
    // nor sorted.
    if (url_command_find(c->url_commands, "raw")) {
        show_filebuf(c, &listing);
        return ftp_answered(r);
    }
    std::unique_ptr<dir_t, ListFree> entries(dir_list_parse(&listing));
    // release() hands the list over to dir_list_filter, and reset() takes ownership of what it
    // returns; keeping the old pointer as well would free a list twice. The sort below follows the
    // same pattern.
    if (r.form["action"] == "rematch" && !r.form["argument"].empty())
        entries.reset(dir_list_filter(entries.release(), r.form["argument"].c_str()));
    int default_order = ftp_section ? ftp_section->sortorder_get() : 0;
    int default_field = ftp_section ? ftp_section->sortfield_get() : 0;
    FtpSort sort = ftp_sort_choose(r.form["order"], r.form["field"], default_order, default_field);
    // DIR_SORT_NONE skips the sort and so keeps the server's order.
    if (sort.field != DIR_SORT_NONE) entries.reset(dir_list_sort(entries.release(), sort.order, sort.field));
    show_dirlist(c, entries.get());
    return ftp_answered(r);
}

}  // namespace

// --- shared by the steps ---------------------------------------------------

const char* ftp_method(CONNECTION_T* c) { return c->header && c->header->method ? c->header->method : "-"; }
const char* ftp_url(CONNECTION_T* c) { return c->header && c->header->full_url ? c->header->full_url : "-"; }

bool ftp_response_make(CONNECTION_T* c, const std::string& text) {
    http_header_free(c->rheader);
    // The parser takes a writable buffer, so it works on a copy and the caller's text stays
    // unchanged. The previous header is already freed; on failure rheader is null.
    std::string copy = text;
    c->rheader = http_header_parse_response(&copy[0]);
    return c->rheader != nullptr;
}

// Returns -1 in every case, so a failing step can return its result directly.
int ftp_fail(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    http_header_free(c->rheader);
    c->rheader = nullptr;
    c->server_keepalive = 0;
    return -1;
}

int ftp_fail_page(FtpRequest& r, const char* page, int page_status, int log_status) {
    CONNECTION_T* c = r.c;
    if (template_section) template_section->send(page, c, page_status);
    c->log_entry.status = log_status;
    return ftp_fail(r);
}

int ftp_fail_fetch(FtpRequest& r, const char* page, FetchFailure failure) {
    int status = fetch_failure_status(failure);
    return ftp_fail_page(r, page, status, status);
}

// A missing reply gives -1 whatever the cause, so the socket's state decides: still open means the
// time ran out, closed or absent means the server went away. Ask before the connection is
// replaced.
FetchFailure ftp_silence(CONNECTION_T* c) {
    bool open = c->server && !c->server->closed && c->server->fd >= 0;
    return open ? FetchFailure::TIMED_OUT : FetchFailure::NO_ANSWER;
}

int ftp_answered(FtpRequest& r) {
    CONNECTION_T* c = r.c;
    // Without a response header the log entry is left as it stands. With one, the header is freed
    // here, so it must have been sent before this call.
    if (c->rheader) {
        c->log_entry.status = c->rheader->status_code > 0 ? c->rheader->status_code : 200;
        // What was read from the server, and a copy's body sent from the cache.
        c->log_entry.size = int64_t(c->bytes_in) + r.cache_body_sent;
        c->log_entry.mime = "text/plain";
        http_header_free(c->rheader);
        c->rheader = nullptr;
    }
    // Applied at the end because logged_in set server_keepalive to 1 earlier in the same request.
    if (r.pool_forbidden) c->server_keepalive = 0;
    return 1;
}

int protocol_ftp(CONNECTION_T* connection) {
    if (!connection || !connection->header || !connection->server) return -1;
    FtpRequest r;
    r.c = connection;
    request_start(r);
    // login has already sent the failure page and set the log status, so nothing is added here.
    if (!login(r)) return -1;
    int code = cwd(r, r.path);
    // No reply at all says nothing about the path, so the file step is not tried; a refusal such
    // as 550 does lead there.
    if (code < 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to change directory to %s",
               connection_client_name(connection), r.path.c_str());
        return ftp_fail_fetch(r, "noconnect", ftp_silence(connection));
    }
    if (code >= 200 && code < 300) return directory_serve(r);
    return ftp_file_serve(r);
}
