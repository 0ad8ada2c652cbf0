// SPNEGO tokens (RFC 4178, DER) as Negotiate clients send and expect them:
// the Kerberos token out of a client's NegTokenInit, and an acceptor's
// answer wrapped into a NegTokenTarg. Every read is bounded by the bytes
// given, whatever lengths the token claims.
#ifndef QUORVANEL_SPNEGO_H
#define QUORVANEL_SPNEGO_H
#include <cstddef>
#include <vector>

// Results of parseNegTokenInit. From 101 to 199 the bytes are no SPNEGO
// token at all (a bare Kerberos or NTLM token, or noise); from 201 on they
// are a SPNEGO token that does not qualify.
enum SpnegoResult : int {
    SPNEGO_OK = 0,
    SPNEGO_NOT_FRAMED = 101,     // no GSS-API initial-context framing
    SPNEGO_NOT_SPNEGO = 102,     // framed, but for another mechanism
    SPNEGO_BAD_ENCODING = 201,   // the inner encoding is broken or cut short
    SPNEGO_NOT_INIT = 202,       // no NegTokenInit (a NegTokenResp, say)
    SPNEGO_NO_MECH_TYPES = 203,  // no mechanism list, or an empty one
    SPNEGO_NOT_KERBEROS = 204,   // the preferred mechanism is not Kerberos V5
    SPNEGO_REQ_FLAGS = 205,      // reqFlags present
    SPNEGO_NO_MECH_TOKEN = 206,  // no mechToken
};

// Reads a NegTokenInit inside its initial-context framing and gives its
// mechToken in `mech_token`. 0 only when the first mechanism listed is
// Kerberos V5 (under the Microsoft or the standard OID), reqFlags are absent
// and a mechToken is present.
int parseNegTokenInit(const unsigned char* token, size_t length, std::vector<unsigned char>& mech_token);

// Wraps an acceptor's token into a NegTokenTarg: accept-completed, the
// Microsoft Kerberos OID as supportedMech, the token as responseToken. 0, or
// non-zero for a token too long to encode.
int makeNegTokenTarg(const unsigned char* token, size_t length, std::vector<unsigned char>& answer);

#endif
