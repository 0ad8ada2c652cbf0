// The in-process Kerberos acceptor: the service credentials acquired once at
// start-up, and one acceptance exchange (GSS_AUTH) that takes a client's
// Negotiate tokens, bare or in SPNEGO, leg by leg. Only this layer sees the
// GSS-API; the exchange with the client is in ntlm_talk.cc.
#ifndef QUORVANEL_KERBEROS_ACCEPT_H
#define QUORVANEL_KERBEROS_ACCEPT_H
#include <gssapi/gssapi.h>
#include <string>
#include <vector>

// Set once the acceptor credentials were acquired at start-up; read-only
// afterwards.
bool kerberos_is_ready();

// 0 when the status is no error (complete, or supplementary bits only);
// otherwise logs the call's failure with its major and minor texts and
// gives 1.
int check_gss_err(OM_uint32 major, OM_uint32 minor, const char* what, int number);

// Results of GSS_AUTH::validate_security_credentials.
enum : int {
    GSS_STATE_REFUSED = -1,    // refused, nothing to answer
    GSS_STATE_NO_NAME = 1,     // accepted, but the client's name is not available
    GSS_STATE_DONE = 200,      // authenticated; user() names the client
    GSS_STATE_CONTINUE = 407,  // another leg: answer64() goes to the client
    GSS_STATE_FAILED = 500,
};

// One acceptance exchange, for all the legs of one client's attempt; the
// security context carries over from leg to leg.
class GSS_AUTH {
public:
    GSS_AUTH() = default;
    ~GSS_AUTH();
    GSS_AUTH(const GSS_AUTH&) = delete;
    GSS_AUTH& operator=(const GSS_AUTH&) = delete;

    // Decodes the client's base64 token and unwraps a SPNEGO NegTokenInit;
    // 0, or -1 for a token that is neither bare nor qualifying SPNEGO (it is
    // still tried as it is).
    int base64_to_input_token(const char* text);
    // One acceptance leg over the input token.
    int validate_security_credentials();
    // Releases the buffers, names, delegated credential and texts.
    void cleanup();
    // Deletes the security context.
    void Release_Context();

    const std::string& user() const { return user_name; }
    const std::string& answer64() const { return answer_base64; }
    int spnego() const { return spnego_flag; }

private:
    int display_client_name();

    OM_uint32 ret_flags = 0;
    int spnego_flag = 0;
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    // Released after every leg: a delegated ticket is never kept.
    gss_cred_id_t delegated = GSS_C_NO_CREDENTIAL;
    std::vector<unsigned char> input;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    std::vector<unsigned char> answer;
    std::string answer_base64;
    gss_name_t client_name = GSS_C_NO_NAME;
    std::string user_name;
};

#endif
