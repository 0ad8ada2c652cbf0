// The interim "100 Continue" a client may wait for before it sends a request
// body: whether it asked, and the one answer each request gets when the
// proxy is about to read the body it holds back.
#ifndef QUORVANEL_CONNECTION_CONTINUE_H
#define QUORVANEL_CONNECTION_CONTINUE_H

struct CONNECTION_T;
struct HEADER;

// An HTTP/1.1 request whose Expect says "100-continue" (names and the value
// compared without case). An HTTP/1.0 client cannot read an interim answer.
bool expect_continue_asked(const HEADER* request);

// Whether the interim answer is due now: the client asked, has not had one
// for this request, and its body is still unread.
bool continue_due(bool asked, bool already_sent, bool body_unread);

// Sends "HTTP/1.1 100 Continue" to the client when it is due, at most once
// a request; the server's own interim answers are never passed on, so this
// is the only one the client sees.
void connection_continue_send(CONNECTION_T* connection);

// Before a final answer to a request whose body is still unread: true when
// the client waits for an interim answer it never got, so that its body is
// not coming. The body is then given up (the connection ends after the
// answer) instead of being awaited.
bool connection_continue_withheld(CONNECTION_T* connection);

#endif
