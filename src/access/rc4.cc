// RC4 keystream (key scheduling, then the output generator), checked against
// the published test vectors in the unit tests.
#include "rc4.h"
#include <utility>

Rc4::Rc4(const unsigned char* key, size_t key_length) {
    for (int n = 0; n < 256; n++) state[n] = (uint8_t)n;
    uint8_t k = 0;
    for (int n = 0; n < 256; n++) {
        k = (uint8_t)(k + state[n] + key[n % key_length]);
        std::swap(state[n], state[k]);
    }
}

void Rc4::apply(const unsigned char* in, unsigned char* out, size_t length) {
    for (size_t n = 0; n < length; n++) {
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + state[i]);
        std::swap(state[i], state[j]);
        out[n] = in[n] ^ state[(uint8_t)(state[i] + state[j])];
    }
}
