// Fuzz target: Cookie and Set-Cookie values, whose rebuilt form must read
// back to itself, and the same texts as web-interface form arguments (query
// strings and posted bodies).
#include "cgimap.h"
#include "cookie_header.h"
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
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* input = text.c_str();

    CGIMap form(input);
    require(form.size() <= text.size() + 1);
    xatoi(form["id"]);

    CookieHeader cookie(text);
    std::string built = cookie.Build();
    require(built.empty() == cookie.pairs.empty());
    CookieHeader again(built);
    require(again.pairs == cookie.pairs || built.empty());
    require(again.Build() == built);
    return 0;
}
