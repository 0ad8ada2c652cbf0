// Password checks through Linux-PAM under the service named by -x.
#ifndef QUORVANEL_PAM_AUTH_H
#define QUORVANEL_PAM_AUTH_H

// 0 when PAM accepts the user and password, else the PAM code of the first
// step that failed.
int auth_pam(const char* user, const char* password);

#endif
