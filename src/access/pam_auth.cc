// Password checks through Linux-PAM.
#include "pam_auth.h"

// A placeholder that accepts nobody until PAM is linked.
int auth_pam(const char*, const char*) { return 7; }
