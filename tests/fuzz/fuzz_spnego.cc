// Fuzz target: Negotiate tokens as a client sends them (decoded), through
// the SPNEGO reader; a token it takes is wrapped again by the writer.
#include "spnego.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // An exact copy, so that AddressSanitizer sees any read past the token.
    std::vector<unsigned char> token(data, data + size);
    std::vector<unsigned char> mech;
    int result = parseNegTokenInit(token.data(), token.size(), mech);
    if (result != SPNEGO_OK) {
        require(mech.empty());
        return 0;
    }
    require(mech.size() < size);
    std::vector<unsigned char> answer;
    require(makeNegTokenTarg(mech.data(), mech.size(), answer) == 0);
    require(answer.size() > mech.size());
    return 0;
}
