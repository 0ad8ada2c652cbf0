// The credentials a client sends in Authorization or Proxy-Authorization:
// the scheme word and, for Basic, the user and password, read as bounded
// plain text so that no value, however hostile, overruns or is half-read.
#ifndef QUORVANEL_ACCESS_CREDENTIALS_H
#define QUORVANEL_ACCESS_CREDENTIALS_H
#include <cstddef>
#include <string>

enum AuthScheme { AUTH_BASIC = 0, AUTH_NTLM = 1, AUTH_NEGOTIATE = 2 };

// Decoded Basic credentials hold at most this many bytes; the encoded text
// is refused before decoding when it could decode to more.
constexpr size_t CREDENTIALS_DECODED_MAX = 8191;
// A scheme word longer than this names no scheme.
constexpr size_t CREDENTIALS_SCHEME_MAX = 9;

struct Credentials {
    enum Outcome {
        NO_BLANK,        // the value holds no blank: not credentials at all
        UNKNOWN_SCHEME,  // a word that names none of the three schemes
        BAD_BASIC,       // Basic text that does not decode to "user:password"
        BASIC,
        NTLM,
        NEGOTIATE,
    };
    Outcome outcome = NO_BLANK;
    std::string user;      // Basic only
    std::string password;  // Basic only
};

// Reads a credentials value. Basic text that decodes to fewer than 4 bytes,
// is no Base64, decodes to more than CREDENTIALS_DECODED_MAX bytes, holds no
// ":" or holds a NUL byte is BAD_BASIC.
Credentials credentials_parse(const char* value);

#endif
