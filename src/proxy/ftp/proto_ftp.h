// The FTP client: a request for an ftp URL served over the control
// connection the request driver obtained (possibly a pooled, logged-in one).
#ifndef QUORVANEL_PROTO_FTP_H
#define QUORVANEL_PROTO_FTP_H

struct CONNECTION_T;

// 1 when the request was answered; -1 on failure (the client has the page
// of the failure, and the control connection is not reused).
int protocol_ftp(CONNECTION_T* connection);

#endif
