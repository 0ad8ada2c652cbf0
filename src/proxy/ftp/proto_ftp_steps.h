// The FTP client's per-request state and the steps protocol_ftp runs, shared
// by the login and directory steps (proto_ftp.cc) and the file steps
// (proto_ftp_file.cc).
#ifndef QUORVANEL_PROTO_FTP_STEPS_H
#define QUORVANEL_PROTO_FTP_STEPS_H
#include "cgimap.h"
#include "fetch_failure.h"
#include <cstdint>
#include <string>

struct CONNECTION_T;

struct FtpRequest {
    CONNECTION_T* c = nullptr;
    std::string user;  // the login in force: the URL's, else the section's default
    std::string password;
    bool url_names_user = false;  // only then may the listing page's actions run
    std::string path;             // decoded, without the query
    std::string raw_path;         // as received, without the query (links and Location)
    CGIMap form;                  // the query's arguments
    bool pool_forbidden = false;  // the connection's state is no longer known
    int64_t cache_body_sent = 0;  // body bytes a revalidated copy sent from the cache
};

const char* ftp_method(CONNECTION_T* c);
const char* ftp_url(CONNECTION_T* c);

// The request ends with a page: the template, its status, the access-log
// status; the control connection is closed. Result -1.
int ftp_fail_page(FtpRequest& r, const char* page, int page_status, int log_status);
// The same for a fetch of ours that failed: the page answers, and is logged,
// with the failure's status.
int ftp_fail_fetch(FtpRequest& r, const char* page, FetchFailure failure);
// Why a reply did not come: a control connection still open was silent
// past the timeout, one that is gone closed without a reply.
FetchFailure ftp_silence(CONNECTION_T* c);
// The request ends without a page of ours (the client was answered, or is
// gone). Result -1.
int ftp_fail(FtpRequest& r);
// The request was answered: log record, response header freed. Result 1.
int ftp_answered(FtpRequest& r);
// Makes the connection's response header from a status line and fields.
bool ftp_response_make(CONNECTION_T* c, const std::string& text);

// The path names a file (CWD refused): its size, date and body.
int ftp_file_serve(FtpRequest& r);

#endif
