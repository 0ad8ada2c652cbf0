// RC4, for the obscured form of stored directory passwords only: that form
// was fixed with this cipher, and OpenSSL 3 keeps RC4 out of its default
// provider, so the daemon carries the few lines itself rather than depend on
// the legacy provider being installed.
#ifndef QUORVANEL_RC4_H
#define QUORVANEL_RC4_H
#include <cstddef>
#include <cstdint>

// One keystream; a fresh one per call of the obscuring routines, so any
// number of threads may use their own at once.
class Rc4 {
public:
    // `key` holds `key_length` bytes, 1 to 256.
    Rc4(const unsigned char* key, size_t key_length);
    // XORs the next `length` bytes of the keystream over `in` into `out`;
    // `in` and `out` may be the same buffer.
    void apply(const unsigned char* in, unsigned char* out, size_t length);

private:
    uint8_t state[256];
    uint8_t i = 0;
    uint8_t j = 0;
};

#endif
