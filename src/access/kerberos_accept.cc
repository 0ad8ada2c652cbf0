// The Kerberos acceptor: its service principal and credentials, set up once
// at start-up, and the legs of one acceptance exchange. Acceptance calls of
// all threads take turns on krblock, since they share the credentials.
#include "kerberos_accept.h"
#include "base64.h"
#include "log.h"
#include "ntlm_talk.h"
#include "settings.h"
#include "spnego.h"
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Written at start-up only, before the first connection.
std::string service_principal;
// Stays GSS_C_NO_NAME when the configured principal is that very word; gss_acquire_cred then gets
// no particular name to acquire for.
gss_name_t server_name = GSS_C_NO_NAME;
gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
// Set as the last step of setup_gss_service_name, so it stays false when the import or the
// credentials fail.
bool kerberos_ready = false;
// Held around every gss_accept_sec_context.
std::mutex krblock;

// Message texts of a status, longest message kept.
constexpr size_t GSS_MESSAGE_MAX = 1023;

// Makes a single gss_display_status call, so only the first message of a status that has several
// is returned. The text is copied before the library's buffer is released.
std::string status_text(OM_uint32 code, int type) {
    OM_uint32 minor = 0;
    OM_uint32 context = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &text);
    std::string result(static_cast<const char*>(text.value ? text.value : ""), text.value ? text.length : 0);
    gss_release_buffer(&minor, &text);
    return result;
}

// The host's fully qualified name, or empty.
std::string gethost_name() {
    // The zeroed array and the length one short of its size keep the last byte NUL whatever
    // gethostname writes.
    char host[64] = "";
    if (gethostname(host, sizeof host - 1) != 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: gethostname: [%d:%s]", "gethost_name", __LINE__, errno,
               strerror(errno));
        return "";
    }
    putlog(LOG_SECURITY, "GSS setup: hostname: %s", host);
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(host, nullptr, nullptr, &found);
    if (rc != 0 || !found) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: hostname: %s getaddrinfo:%d:%s", "gethost_name", __LINE__, host, rc,
               gai_strerror(rc));
        return "";
    }
    char name[64] = "";
    // The name comes from looking up the first address found in reverse, so it can differ from
    // what gethostname gave.
    rc = getnameinfo(found->ai_addr, found->ai_addrlen, name, sizeof name, nullptr, 0, 0);
    freeaddrinfo(found);
    if (rc != 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: error while resolving ip address with getnameinfo: %s\n",
               "gethost_name", __LINE__, gai_strerror(rc));
        return "";
    }
    return name;
}

// 407 when the acceptor credentials were acquired, 500 when not.
int Acquire_Server_Credentials() {
    OM_uint32 minor = 0;
    gss_OID_set mechanisms = GSS_C_NO_OID_SET;
    // Kerberos only: an NTLM token handed to the acceptor is refused by it
    // and left to the authentication service.
    OM_uint32 major = gss_create_empty_oid_set(&minor, &mechanisms);
    // Each step runs only if the one before succeeded, so major and minor still describe the first
    // failure when they are checked below.
    if (!GSS_ERROR(major)) major = gss_add_oid_set_member(&minor, GSS_KRB5_MECHANISM, &mechanisms);
    if (!GSS_ERROR(major))
        major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, mechanisms, GSS_C_ACCEPT, &global_server_creds,
                                 nullptr, nullptr);
    // The release gets its own status variable; using minor would overwrite the code that
    // check_gss_err is about to report.
    OM_uint32 ignored = 0;
    if (mechanisms != GSS_C_NO_OID_SET) gss_release_oid_set(&ignored, &mechanisms);
    if (check_gss_err(major, minor, "gss_acquire_cred()", __LINE__)) {
        putlog(LOG_ERROR | LOG_SECURITY, "kerberos: failed: %s for %s", "Acquire_Server_Credentials",
               service_principal.empty() ? "NULL" : service_principal.c_str());
        return 500;
    }
    return 407;
}

// Imports the principal as the acceptor's name; false on an error.
bool service_name_import(const std::string& principal, const std::string& derived) {
    OM_uint32 minor = 0;
    OM_uint32 major = GSS_S_COMPLETE;
    // An empty principal means the derived "HTTP@host" text, whose service@host form is what
    // GSS_C_NT_HOSTBASED_SERVICE expects.
    if (principal.empty()) {
        putlog(LOG_SECURITY,
               "GSS Setup: service_principal HAS NOT been defined: calling gss_import_name for derived service "
               "principal: %s",
               derived.c_str());
        gss_buffer_desc text{derived.size(), const_cast<char*>(derived.c_str())};
        major = gss_import_name(&minor, &text, GSS_C_NT_HOSTBASED_SERVICE, &server_name);
    } else if (strcasecmp(principal.c_str(), "GSS_C_NO_NAME") != 0) {
        putlog(LOG_SECURITY, "GSS Setup: calling gss_import_name for service principal: %s", principal.c_str());
        gss_buffer_desc text{principal.size(), const_cast<char*>(principal.c_str())};
        // Without a name type the text is read in the mechanism's default syntax, for Kerberos a
        // full principal such as HTTP/host@REALM, unlike the service@host form above.
        major = gss_import_name(&minor, &text, GSS_C_NO_OID, &server_name);
    } else {
        // Every principal of the key table is answered for.
        putlog(LOG_SECURITY, "GSS Setup: calling gss_import_name with GSS_C_NO_NAME");
        // No library call is made here, so major keeps GSS_S_COMPLETE and the check below passes.
        server_name = GSS_C_NO_NAME;
    }
    return check_gss_err(major, minor, "gss_import_name()", __LINE__) == 0;
}

}  // namespace

bool kerberos_is_ready() { return kerberos_ready; }

// Returns 1 and logs for an error status, otherwise 0. GSS_S_CONTINUE_NEEDED is not an error to
// GSS_ERROR, so a half-finished exchange gives 0 and callers must test for it themselves.
int check_gss_err(OM_uint32 major, OM_uint32 minor, const char* what, int number) {
    if (!GSS_ERROR(major)) return 0;
    std::string message;
    std::string text = status_text(major, GSS_C_GSS_CODE);
    if (text.size() <= GSS_MESSAGE_MAX) message = text;
    text = status_text(minor, GSS_C_MECH_CODE);
    // The 2 counts the ". " separator. A part that does not fit is dropped whole, not cut: after a
    // first text of 1000 characters a second of 21 makes 1023 and is kept, while one of 22 is left
    // out.
    if (message.size() + 2 + text.size() <= GSS_MESSAGE_MAX) message += ". " + text;
    putlog(LOG_ERROR | LOG_SECURITY, "Kerberos: %s:%d failed: %s", what, number, message.c_str());
    return 1;
}

// Returns 0 once the name is imported and the credentials are acquired, -1 at the first failure.
// It writes the shared globals without a lock, so it must finish before other threads use them.
int setup_gss_service_name() {
    std::string principal = krbSrvPrinc;
    service_principal = principal;
    if (!principal.empty()) putlog(LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", principal.c_str());
    else putlog(LOG_WARNING | LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", "NULL");
    bool no_name = strcasecmp(principal.c_str(), "GSS_C_NO_NAME") == 0;
    if (!principal.empty() && !no_name)
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d service principal name demanded: %s", "setup_gss_service_name",
               __LINE__, principal.c_str());
    std::string derived;
    // Both cases look up the host name, and a failed lookup ends the set-up in both. Only the
    // empty principal is replaced by the derived one; with GSS_C_NO_NAME the derived text is just
    // logged.
    if (principal.empty() || no_name) {
        std::string host = gethost_name();
        if (host.empty()) {
            putlog(LOG_ERROR | LOG_SECURITY,
                   "%s:%d: Local hostname could not be determined. Please specify the service principal\n",
                   "setup_gss_service_name", __LINE__);
            return -1;
        }
        derived = "HTTP@" + host;
        putlog(LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s [derived from hostname]", derived.c_str());
        if (principal.empty()) service_principal = derived;
    }
    if (!service_name_import(principal, derived)) return -1;
    if (Acquire_Server_Credentials() != 407) return -1;
    kerberos_ready = true;
    return 0;
}

// Both calls are needed, since cleanup leaves the security context alone.
GSS_AUTH::~GSS_AUTH() {
    cleanup();
    Release_Context();
}

// Frees what belongs to one leg. The context, user_name and spnego_flag survive, which lets the
// next leg continue the same exchange. Each handle is reset to its empty value, so a repeated call
// releases nothing twice.
void GSS_AUTH::cleanup() {
    OM_uint32 minor = 0;
    if (output.value) gss_release_buffer(&minor, &output);
    output = GSS_C_EMPTY_BUFFER;
    if (client_name != GSS_C_NO_NAME) gss_release_name(&minor, &client_name);
    client_name = GSS_C_NO_NAME;
    if (delegated != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &delegated);
    delegated = GSS_C_NO_CREDENTIAL;
    input.clear();
    answer.clear();
    answer_base64.clear();
}

void GSS_AUTH::Release_Context() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    context = GSS_C_NO_CONTEXT;
}

// Prepares one leg: drops the previous leg's data, decodes the text and removes the SPNEGO
// wrapping if there is one. Returns 0 with the token for validate_security_credentials in input,
// or -1 when the token is neither wrapped nor to be passed on as it is.
int GSS_AUTH::base64_to_input_token(const char* text) {
    cleanup();
    size_t length = text ? strlen(text) : 0;
    // Three bytes for each full group of four characters, plus four spare for a partial last
    // group: 10 characters give 2 * 3 + 4 = 10 bytes.
    std::vector<char> decoded(length / 4 * 3 + 4, 0);
    int size = length ? from64tobits(decoded.data(), text) : 0;
    // A negative result from the decoder becomes an empty token; otherwise the end of the range
    // copied below would lie before its start.
    if (size < 0) size = 0;
    input.assign(decoded.begin(), decoded.begin() + size);
    std::vector<unsigned char> mech;
    int result = parseNegTokenInit(input.data(), input.size(), mech);
    if (result == SPNEGO_OK) {
        // From here input is the inner mechanism token, and the flag makes
        // validate_security_credentials wrap its answer in SPNEGO again.
        input.swap(mech);
        spnego_flag = 1;
        return 0;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: parseNegTokenInit:%d kerberosTokenLength:%d", "base64_to_input_token",
           __LINE__, result, int(mech.size()));
    // Results from 101 to 199 keep the decoded bytes as the token. With the flag cleared, the
    // answer goes back unwrapped too.
    if (result >= 101 && result <= 199) {
        spnego_flag = 0;
        // Eight bytes are compared, so the signature's closing NUL counts as well. The size test
        // guarantees that input[8], the low byte of the message type, exists. An NTLM token is
        // only logged here and still returns 0; the Kerberos-only credentials make the acceptor
        // refuse it.
        if (input.size() > 8 && memcmp(input.data(), "NTLMSSP", 8) == 0)
            putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: received type %d NTLM token", "base64_to_input_token", __LINE__,
                   int(input[8]));
        return 0;
    }
    putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: Invalid GSS-SPNEGO query [%s]", "base64_to_input_token", __LINE__,
           "Negotiate");
    return -1;
}

// Copies the name into user_name before the library's buffer is released. On -1 user_name keeps
// its former value, so callers must go by the result.
int GSS_AUTH::display_client_name() {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    OM_uint32 status = gss_display_name(&minor, client_name, &text, nullptr);
    if (GSS_ERROR(status)) return -1;
    user_name.assign(static_cast<const char*>(text.value ? text.value : ""), text.value ? text.length : 0);
    gss_release_buffer(&minor, &text);
    return 0;
}

// Runs one leg on the token that base64_to_input_token left in input; context carries the exchange
// from leg to leg. The outcome depends on the status and on whether the library produced a token:
// an error is GSS_STATE_FAILED with a token and GSS_STATE_REFUSED without, and a client name that
// cannot be shown is GSS_STATE_FAILED or GSS_STATE_NO_NAME in the same way.
int GSS_AUTH::validate_security_credentials() {
    gss_buffer_desc token{input.size(), input.empty() ? nullptr : input.data()};
    {
        std::lock_guard<std::mutex> lock(krblock);
        major = gss_accept_sec_context(&minor, &context, global_server_creds, &token, GSS_C_NO_CHANNEL_BINDINGS,
                                       &client_name, nullptr, &output, &ret_flags, nullptr, &delegated);
    }
    // A delegated ticket is not ours to keep.
    OM_uint32 ignored = 0;
    // The release reports into ignored because minor is still needed for the error text further
    // down.
    if (delegated != GSS_C_NO_CREDENTIAL) gss_release_cred(&ignored, &delegated);
    delegated = GSS_C_NO_CREDENTIAL;

    // The library can hand out a token along with an error, so a token does not mean success; the
    // status is checked once the answer is encoded.
    if (output.length > 0) {
        const unsigned char* bytes = static_cast<const unsigned char*>(output.value);
        if (spnego_flag) {
            int rc = makeNegTokenTarg(bytes, output.length, answer);
            if (rc != 0) {
                putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: makeNegTokenTarg failed with rc=%d",
                       "validate_security_credentials", __LINE__, rc);
                return GSS_STATE_FAILED;
            }
        } else {
            answer.assign(bytes, bytes + output.length);
        }
        // Base64 needs four characters for each started group of three bytes, plus one for the
        // terminator: 10 bytes give 4 * 4 + 1 = 17.
        std::vector<char> text(4 * ((answer.size() + 2) / 3) + 1, 0);
        to64frombits(text.data(), answer.data(), int(answer.size()));
        answer_base64 = text.data();
        if (check_gss_err(major, minor, "gss_accept_sec_context()", __LINE__)) {
            // Clears the answer just built, so no error token is left in answer_base64.
            cleanup();
            return GSS_STATE_FAILED;
        }
        // The client has to send another token. The context stays open for it, and answer_base64
        // holds what goes to the client.
        if (major & GSS_S_CONTINUE_NEEDED) {
            putlog(LOG_SECURITY, "%s:%d: continuation needed: %s", "validate_security_credentials", __LINE__,
                   answer_base64.c_str());
            return GSS_STATE_CONTINUE;
        }
        // The token was already copied into answer, so the library's buffer can go; resetting it
        // keeps the next cleanup from releasing it again.
        gss_release_buffer(&ignored, &output);
        output = GSS_C_EMPTY_BUFFER;
        if (display_client_name() != 0) return GSS_STATE_FAILED;
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: authenticated %s\n%s", "validate_security_credentials", __LINE__,
               user_name.c_str(), answer_base64.c_str());
        return GSS_STATE_DONE;
    }
    if (GSS_ERROR(major)) {
        check_gss_err(major, minor, "gss_accept_sec_context()", __LINE__);
        return GSS_STATE_REFUSED;
    }
    // The library wants another leg but gave nothing to send, so the exchange cannot go on.
    if (major & GSS_S_CONTINUE_NEEDED) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: continuation needed, but no token generated",
               "validate_security_credentials", __LINE__);
        return GSS_STATE_FAILED;
    }
    // Acceptance finished without a token for the client; answer_base64 is still empty from the
    // cleanup at the start of the leg.
    if (display_client_name() != 0) return GSS_STATE_NO_NAME;
    putlog(LOG_SECURITY, "kerberos: %s:%d: User %s authenticated", "validate_security_credentials", __LINE__,
           user_name.c_str());
    return GSS_STATE_DONE;
}
