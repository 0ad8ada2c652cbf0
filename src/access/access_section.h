// The "access" section: the allow and deny lists of access rules and the
// built-in default rule, the choice of the rule that admits a client, the
// set-up of the connection from it, and the checks with and without
// credentials that the auth stage runs.
#ifndef QUORVANEL_ACCESS_SECTION_H
#define QUORVANEL_ACCESS_SECTION_H
#include "access_rules.h"
#include "ranges.h"
#include "section.h"
#include <cstdint>
#include <string>

struct CONNECTION_T;

// CONNECTION_T::access_flags: the rule demands credentials not yet verified.
constexpr uint32_t ACCESS_AUTH_PENDING = 0x2;
// CONNECTION_T::auth_state once NTLM or Negotiate has authenticated the connection.
constexpr int AUTH_STATE_DONE = 2;
// Longest user name or password verified by PAM or the directory.
constexpr size_t ACCESS_CREDENTIAL_MAX = 510;
// Longest user text "%s@%s" put on a connection.
constexpr size_t ACCESS_USER_TEXT_MAX = 511;

class AccessSection : public Section {
public:
    enum Global { POLICY, NTLM };

    AccessList allow_list;  // the first subsection's entries, in order
    AccessList deny_list;   // the second subsection's entries, in order
    Access default_rule;    // decides under policy 0 when no deny rule matches
    const int* policy;      // global fields, read in place under the lock
    const int* ntlm;

    // Registers access_auth at stage auth.
    AccessSection();
    ~AccessSection() override;
    // Rebuilds both lists (each rule gets new statistics); write lock held.
    void update() override;

    // The deciding rule, or null when the client is refused; user and
    // password are null for the anonymous check. Read lock held by the
    // caller for as long as it uses the rule.
    const Access* check(CONNECTION_T* connection, const char* user, const char* password);
    // Puts the rule's grants on the connection; read lock held.
    void setup(CONNECTION_T* connection, const Access* rule);
    // The anonymous check: true when a rule decided and set the connection
    // up (ACCESS_AUTH_PENDING then tells whether credentials are needed);
    // false, with the refusal recorded, when the client is refused.
    bool check_and_setup(CONNECTION_T* connection);
    // The credential check: ACCESS_AUTH_PENDING is clear when the user is
    // admitted and set when not.
    void check_and_setup(CONNECTION_T* connection, char* user, char* password);
    bool is_ntlm_enabled();
    // The client's address as the rules see it (a trusted forwarder's client).
    std::string client_address(CONNECTION_T* connection) { return client_of(connection).address; }
    // Whether the rule that admits the client anonymously lets its URL
    // commands act.
    bool commands_permitted(CONNECTION_T* connection);
    // Logs a PAM result and stores a refusal in the password cache for the
    // codes that say the password or the account is wrong.
    void display_pam_msg(int code, char* user, char* password);

private:
    IpRangeList trusted_forwarders;  // fixed at start-up

    AccessClient client_of(CONNECTION_T* connection);
    // Admits a user by a rule found with credentials; false when not.
    bool credentials_verify(CONNECTION_T* connection, const Access* rule, const char* user, const char* password);
};

extern AccessSection* access_section;

// A client-supplied text fit for a log line: control characters and quotes
// written as "%XX", so no text can start a forged line.
std::string access_printable(const char* text);

// "user@address" as the connection's user text, cut to its bound.
void access_user_text_set(CONNECTION_T* connection, const char* user, const std::string& address);

#endif
