// Fuzz target: stored bind passwords as a configuration file or a synced
// master hands them over, through the reader of the stored form. Whatever
// it reads back must stay inside its buffer and obscure again into a form
// that reads back the same.
#include "secret_obscuring.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

const size_t GUARD = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<unsigned char> key = obscuring_key("Fuzz_Installation_Key");
    std::vector<unsigned char> stored(data, data + size);
    std::vector<unsigned char> secret(OBSCURING_SECRET_BUFFER + GUARD, 0);
    int length = quorvanel_deprivatise(stored.data(), key.data(), OBSCURING_IV, secret.data(), (int)size);
    if (length < 0) return 0;
    require(size % 2 == 0 && size <= (size_t)OBSCURING_STORED_MAX);
    require(length == (int)(size / 2 * 6 / 8));
    for (size_t at = (size_t)length; at < secret.size(); at++) require(secret[at] == 0);
    if (length < 1 || length > OBSCURING_SECRET_MAX) return 0;
    std::vector<unsigned char> again(OBSCURING_STORED_BUFFER + GUARD, 0);
    int codes = quorvanel_privatise(secret.data(), key.data(), OBSCURING_IV, again.data(), length);
    require(codes == (int)(size / 2));
    std::vector<unsigned char> back(OBSCURING_SECRET_BUFFER, 0);
    require(quorvanel_deprivatise(again.data(), key.data(), OBSCURING_IV, back.data(), 2 * codes) == length);
    require(memcmp(back.data(), secret.data(), length) == 0);
    return 0;
}
