// Fuzz target: Authorization and Proxy-Authorization values as a client
// sends them, through the reading of the scheme word and the Basic text.
#include "access_credentials.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // A header value reaches the parser as a C text.
    std::string value(reinterpret_cast<const char*>(data), size);
    Credentials credentials = credentials_parse(value.c_str());
    if (credentials.outcome != Credentials::BASIC) {
        require(credentials.user.empty() && credentials.password.empty());
        return 0;
    }
    require(credentials.user.find(':') == std::string::npos);
    require(credentials.user.find('\0') == std::string::npos);
    require(credentials.password.find('\0') == std::string::npos);
    require(credentials.user.size() + 1 + credentials.password.size() <= CREDENTIALS_DECODED_MAX);
    return 0;
}
