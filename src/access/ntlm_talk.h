// Negotiate (Kerberos) and NTLM authentication: the acceptor set up at
// start-up, and the exchange of several legs with a client on its
// connection, through the in-process acceptor or the outside service.
#ifndef QUORVANEL_NTLM_TALK_H
#define QUORVANEL_NTLM_TALK_H

struct CONNECTION_T;

// Legs one exchange may take before it is given up; a client or service
// that keeps asking for more cannot hold a worker for ever.
constexpr int NTLM_EXCHANGE_LEGS_MAX = 8;

// Prepares the Kerberos acceptor: its service principal (-K, else "HTTP@"
// and the host's name) and credentials; 0 when it is ready, -1 otherwise.
int setup_gss_service_name();

// The road's header and body steps (rewrite stage, second parse, URL
// commands and limits, request body) for a request the client sent during
// the exchange, which replaced the request header after the road had run
// them: 0 the request goes on, 1 it was answered or ended there. The road
// registers it at start-up; until then such a request goes on as parsed.
using NtlmRequestSteps = int (*)(CONNECTION_T* connection);
void ntlm_request_steps_register(NtlmRequestSteps steps);

// Runs the whole exchange with the client; 200 when the connection is now
// authenticated (auth_state AUTH_STATE_DONE, auth_user set), 407 when not.
// The buffer is not used.
int ntlm_communicate(CONNECTION_T* connection, char* buffer);

#endif
