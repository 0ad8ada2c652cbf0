// The stored form of a directory rule's bind password: the password
// enciphered under the installation key, base64-encoded and each base64
// character written as a two-character code, so the configuration file and
// the web forms carry it unchanged and do not show the password.
#ifndef QUORVANEL_SECRET_OBSCURING_H
#define QUORVANEL_SECRET_OBSCURING_H
#include <string>
#include <vector>

// The longest secret the writer takes, and the longest stored form the
// reader takes (what the longest secret gives is 2046 characters).
constexpr int OBSCURING_SECRET_MAX = 767;
constexpr int OBSCURING_STORED_MAX = 2048;
// Bytes of the key the cipher reads: callers hand the key in a zero-filled
// buffer of at least this size.
constexpr int OBSCURING_KEY_BYTES = 16;
// Buffer sizes that always suffice for `out`.
constexpr int OBSCURING_STORED_BUFFER = 2 * ((OBSCURING_SECRET_MAX + 2) / 3 * 4);
constexpr int OBSCURING_SECRET_BUFFER = OBSCURING_STORED_MAX / 8 * 3;
// The IV text the callers pass; the cipher takes none, so it changes nothing.
extern const unsigned char OBSCURING_IV[];

// A key as the routines read it: its bytes followed by zero bytes, at least
// OBSCURING_KEY_BYTES long. An empty key gives a first byte of 0, which
// callers take as no key.
std::vector<unsigned char> obscuring_key(const std::string& key);

// Writes the stored form of the first `length` bytes of `secret` to `out`
// (not terminated) and returns the number of base64 characters, half the
// characters written; -1 when `length` is below 1 or above
// OBSCURING_SECRET_MAX.
int quorvanel_privatise(const unsigned char* secret, const unsigned char* key, const unsigned char* iv,
                        unsigned char* out, int length);

// Writes the secret that the first `length` characters of `stored` give back
// to `out` (not terminated) and returns its length in bytes; -1 for an empty
// or odd-length stored form, one longer than OBSCURING_STORED_MAX, a pair of
// characters that is no code, or a lone last base64 character.
int quorvanel_deprivatise(const unsigned char* stored, const unsigned char* key, const unsigned char* iv,
                          unsigned char* out, int length);

#endif
