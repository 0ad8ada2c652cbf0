// Reading a credentials value: the scheme word, then the Basic text decoded
// into a buffer it is known to fit.
#include "access_credentials.h"
#include "base64.h"
#include <cstring>
#include <vector>

namespace {

// Base64 text long enough for CREDENTIALS_DECODED_MAX bytes, and what it
// can decode to at most.
constexpr size_t ENCODED_MAX = (CREDENTIALS_DECODED_MAX + 2) / 3 * 4;
constexpr size_t DECODED_ROOM = ENCODED_MAX / 4 * 3;
// Shorter decoded text cannot be a user, a colon and a password worth asking about.
constexpr int DECODED_MIN = 4;

// Words are compared by their first characters, as clients have always
// been read: "Basic", "NTLM", then "Negotiate".
Credentials::Outcome scheme_of(const std::string& word) {
    if (word.compare(0, 5, "Basic") == 0) return Credentials::BASIC;
    if (word.compare(0, 4, "NTLM") == 0) return Credentials::NTLM;
    if (word.compare(0, 9, "Negotiate") == 0) return Credentials::NEGOTIATE;
    return Credentials::UNKNOWN_SCHEME;
}

void basic_decode(const char* text, Credentials& credentials) {
    credentials.outcome = Credentials::BAD_BASIC;
    if (strlen(text) > ENCODED_MAX) return;
    std::vector<char> decoded(DECODED_ROOM, 0);
    int length = from64tobits(decoded.data(), text);
    if (length < DECODED_MIN || (size_t)length > CREDENTIALS_DECODED_MAX) return;
    std::string plain(decoded.data(), (size_t)length);
    // A NUL would cut the name wherever a C text reads it.
    if (plain.find('\0') != std::string::npos) return;
    size_t colon = plain.find(':');
    if (colon == std::string::npos) return;
    credentials.user = plain.substr(0, colon);
    credentials.password = plain.substr(colon + 1);
    credentials.outcome = Credentials::BASIC;
}

}  // namespace

Credentials credentials_parse(const char* value) {
    Credentials credentials;
    const char* blank = value ? strchr(value, ' ') : nullptr;
    if (!blank) return credentials;
    std::string word(value, (size_t)(blank - value));
    credentials.outcome = word.size() > CREDENTIALS_SCHEME_MAX ? Credentials::UNKNOWN_SCHEME : scheme_of(word);
    if (credentials.outcome == Credentials::BASIC) basic_decode(blank + 1, credentials);
    return credentials;
}
