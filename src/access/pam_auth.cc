// Password checks through Linux-PAM: one handle per check, a conversation that
// answers every prompt with the password, and the log texts of the results.
#include "pam_auth.h"
#include "settings.h"
#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>

namespace {

// Indexed by the Linux-PAM return value; 0 is never logged.
const char* const PAM_RESULT_MESSAGES[] = {
    "",
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has been reached. No further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the machine security policies require that the password should be changed beccause the password is NULL or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user credentials unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control flag is required, optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication stack. Before calling again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};
// Highest valid index: the 33 entries give 32. Messages are found by position, so an entry
// inserted or removed in the middle would shift the later ones to the wrong codes.
constexpr int PAM_RESULT_LAST = sizeof PAM_RESULT_MESSAGES / sizeof PAM_RESULT_MESSAGES[0] - 1;

// What the conversation needs: the password to hand back.
struct PamTalk {
    const char* user;
    const char* password;
};

// Frees the first count texts, then the array itself; count is the number of texts really
// allocated, which may be less than the array's size.
void pam_responses_free(pam_response* responses, int count) {
    for (int i = 0; i < count; i++) free(responses[i].resp);
    free(responses);
}

}  // namespace

// The result is a format string with one %d, not finished text, so the caller still has to supply
// the code. Anything outside 1 to 32 gives an empty string; 7 gives the PAM_AUTH_ERR entry.
const char* pam_result_message(int code) {
    if (code < 1 || code > PAM_RESULT_LAST) return "";
    return PAM_RESULT_MESSAGES[code];
}

// By the message table, 6 is permission denied, 7 authentication failure, 10 unknown user, 11
// retries used up and 12 a new password required. False does not mean success: 9, an unavailable
// service, returns false just as 0 does.
bool pam_result_refuses(int code) {
    switch (code) {
    case 6: case 7: case 10: case 11: case 12: return true;
    default: return false;
    }
}

// Modules that prompt more than once (a password and a one-time code) get the
// password every time; PAM frees the array and its texts.
int auth_pam_talker(int num_msg, const struct pam_message**, struct pam_response** resp, void* appdata) {
    // A negative count must stop here, because the size_t cast below would turn it into a huge
    // one.
    if (num_msg <= 0 || !resp || !appdata) return PAM_CONV_ERR;
    const auto* talk = static_cast<const PamTalk*>(appdata);
    // PAM releases the array and its texts with free(), so they have to come from calloc and
    // strdup, not from new.
    auto* responses = static_cast<pam_response*>(calloc((size_t)num_msg, sizeof(pam_response)));
    if (!responses) return PAM_BUF_ERR;
    for (int i = 0; i < num_msg; i++) {
        // Each reply needs its own copy, since the texts are freed one by one. A null password is
        // sent as an empty string.
        responses[i].resp = strdup(talk->password ? talk->password : "");
        responses[i].resp_retcode = 0;
        if (!responses[i].resp) {
            // Entry i has no text, so only those before it are freed: a failure at the third
            // prompt (i = 2) frees replies 0 and 1. *resp is left untouched.
            pam_responses_free(responses, i);
            return PAM_BUF_ERR;
        }
    }
    *resp = responses;
    return PAM_SUCCESS;
}

// Returns the raw Linux-PAM code: PAM_SUCCESS only when start, authentication and account check
// all succeed, otherwise the code of the first step that failed, as each step runs only after the
// one before it succeeded.
int auth_pam(const char* user, const char* password) {
    // The conversation carries a pointer to this local, so it has to stay alive until pam_end.
    PamTalk talk{user, password};
    const pam_conv conversation{auth_pam_talker, &talk};
    pam_handle_t* handle = nullptr;
    int result = pam_start(pamfile, user, &conversation, &handle);
    // The flag makes an account with an empty password fail instead of letting it in without one.
    if (result == PAM_SUCCESS) result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // A correct password is not enough: the account itself may be expired or barred, and that code
    // then replaces the success.
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // pam_end tolerates the NULL handle of a failed start.
    pam_end(handle, PAM_SUCCESS);
    return result;
}
