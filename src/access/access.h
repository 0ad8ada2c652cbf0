// The auth stage: access_auth decides for every request which access rule
// admits the client and with which credentials, and prepares the challenge
// or the refusal page; plus the access error codes that record refusals.
#ifndef QUORVANEL_ACCESS_H
#define QUORVANEL_ACCESS_H

struct CONNECTION_T;
class Filebuf;

// Codes of set_access_error_code.
enum AccessError {
    ACCESS_DENIED = 1,
    ACCESS_PROXY_AUTH = 2,
    ACCESS_WWW_AUTH = 3,
    ACCESS_BAD_LENGTH = 4,
    ACCESS_NEGATIVE_CACHED = 5,
    ACCESS_INVALID_LSA = 6,
    ACCESS_INVALID_LDAP = 7,
    ACCESS_INVALID_SSO = 8,
};

// Processor of stage auth: 0 the request goes on; 1 an answer (challenge,
// "noaccess" or "password" page) is prepared in rheader and body.
int access_auth(CONNECTION_T* connection, Filebuf* body);

// Records a refusal by code in the request variables and the access-log
// record; returns the code.
int set_access_error_code(CONNECTION_T* connection, int code);
// Clears what set_access_error_code recorded, for an admitted request.
void unset_access_error_code(CONNECTION_T* connection);
// Logs the refusal and prepares the "noaccess" page.
void access_block(CONNECTION_T* connection);
// Prepares the "password" page.
void report_password_change(CONNECTION_T* connection);

#endif
