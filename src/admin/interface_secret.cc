// The start-up secret of the web interface, the login value and the form
// token made from it with HMAC-SHA256.
#include "interface_secret.h"
#include "fatal.h"
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

// Draws one random key per process and derives the login value and the form token from it.
// interface_secret triggers the draw itself, so the first use works even without an earlier
// interface_secret_init. A login value carries its expiry in clear before the MAC, which lets the
// check rebuild the value from that expiry and the current credentials instead of looking up
// stored logins.
const size_t SECRET_BYTES = 32;

std::once_flag secret_once;
std::string secret;  // written once under secret_once, then only read

// Each part with its length in front, so that no two different triples of
// texts give the same message.
std::string framed(const std::string& part) { return std::to_string(part.size()) + ":" + part; }

void secret_draw() {
    unsigned char bytes[SECRET_BYTES];
    FATAL_ASSERT(RAND_bytes(bytes, sizeof bytes) == 1, "interface_secret_init");
    secret.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // Wipes the stack copy with a call the compiler may not drop, as it could a plain memset.
    OPENSSL_cleanse(bytes, sizeof bytes);
}

// The expiry of a login value: its leading decimal digits before the ".".
bool expiry_parse(const std::string& value, time_t* expiry) {
    std::string::size_type dot = value.find('.');
    // The dot's position is the digit count; 18 digits at most keep the sum below within a long
    // long.
    if (dot == 0 || dot == std::string::npos || dot > 18) return false;
    long long parsed = 0;
    for (std::string::size_type k = 0; k < dot; k++) {
        if (value[k] < '0' || value[k] > '9') return false;
        parsed = parsed * 10 + (value[k] - '0');
    }
    *expiry = (time_t)parsed;
    return true;
}

}  // namespace

void interface_secret_init() { std::call_once(secret_once, secret_draw); }

const std::string& interface_secret() {
    interface_secret_init();
    return secret;
}

std::string interface_mac(const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    unsigned char* made = HMAC(EVP_sha256(), key.data(), (int)key.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
    FATAL_ASSERT(made, "interface_mac");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int k = 0; k < length; k++) {
        // High half first: byte 0xa7 becomes "a7", so a SHA-256 MAC gives 64 characters.
        hex += digits[mac[k] >> 4];
        hex += digits[mac[k] & 15];
    }
    return hex;
}

bool interface_same(const std::string& a, const std::string& b) {
    // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both; its time does
    // not depend on where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string interface_login_value(const std::string& secret_key, const std::string& user, const std::string& password,
                                  time_t expiry) {
    std::string when = std::to_string((long long)expiry);
    return when + "." + interface_mac(secret_key, "login|" + framed(user) + framed(when) + framed(password));
}

bool interface_login_value_valid(const std::string& secret_key, const std::string& user, const std::string& password,
                                 const std::string& value, time_t now, time_t* expiry) {
    time_t until = 0;
    if (!expiry_parse(value, &until)) return false;
    // The whole text is compared, so an expiry rewritten with a leading zero fails too: the
    // rebuilt value has none.
    if (!interface_same(value, interface_login_value(secret_key, user, password, until))) return false;
    // A login ends at its expiry second itself; the caller's expiry is written only on success.
    if (until <= now) return false;
    if (expiry) *expiry = until;
    return true;
}

std::string interface_form_token(const std::string& secret_key, const std::string& login_value) {
    // The "form|" label keeps this message distinct from a login value's under the same key.
    return interface_mac(secret_key, "form|" + framed(login_value));
}
