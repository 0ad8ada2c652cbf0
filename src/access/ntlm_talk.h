// Negotiate (Kerberos) and NTLM authentication: the acceptor set up at start.
#ifndef QUORVANEL_NTLM_TALK_H
#define QUORVANEL_NTLM_TALK_H

// Prepares the Kerberos acceptor's service principal (-K, else "HTTP@" and
// the host's name); 0 on success, non-zero when no principal can be had.
int setup_gss_service_name();

#endif
