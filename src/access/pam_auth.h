// Password checks through Linux-PAM under the service named by -x, and the
// texts with which their results are logged.
#ifndef QUORVANEL_PAM_AUTH_H
#define QUORVANEL_PAM_AUTH_H

struct pam_message;
struct pam_response;

// 0 when PAM accepts the user and password, else the PAM code of the first
// step that failed.
int auth_pam(const char* user, const char* password);

// The conversation handed to pam_start: every message is answered with a copy
// of the password that appdata points to.
int auth_pam_talker(int num_msg, const struct pam_message** msg, struct pam_response** resp, void* appdata);

// The log format of a PAM result, with one "%d" for the code; "" for a code
// outside 1..32.
const char* pam_result_message(int code);

// Whether a PAM result means the password itself was refused, so the pair is
// remembered as refused; passing troubles of the service are not.
bool pam_result_refuses(int code);

#endif
