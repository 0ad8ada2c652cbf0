// Fuzz target: URL texts as clients, servers and configuration hand them
// over, through the parser, the builder and the text conversions.
#include "url.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

// A byte of 0x7f passes; blanks, controls, capitals and bytes from 0x80 up do not.
bool lower_and_visible(const char* text) {
    for (const unsigned char* p = (const unsigned char*)text; *p; p++)
        if (*p <= 0x20 || *p >= 0x80 || (*p >= 'A' && *p <= 'Z')) return false;
    return true;
}

void check_url(URL* url) {
    require(url->scheme && url->host && url->path);
    require(url->path[0] == '/');
    require(lower_and_visible(url->host));
    // User and password come as a pair: both set or both null.
    require(!url->user == !url->password);
    if (url->user) require(strlen(url->user) <= 128 && strlen(url->password) <= 128);
    require(urlcmp(url, url));
    // The built text belongs to the caller, who frees it, and must fit 1024 bytes with its NUL.
    char* built = url_create(url);
    require(built && strlen(built) <= 1023);
    free(built);
    free(path_to_url(url->path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* input = text.c_str();

    if (URL* url = url_parse(input)) {
        check_url(url);
        url_free(url);
    }
    free(url_encode(input, (unsigned)-1));
    // Half the size can end the text inside an escape: a%41 is cut to a%.
    free(url_encode(input, (unsigned)(size / 2)));
    free(url_decode(input, (unsigned)-1));
    free(url_decode(input, (unsigned)(size / 2)));
    char* fixed = url_path_fix(input);
    require(fixed && strlen(fixed) <= 2047);
    free(fixed);
    // free takes a null pointer, so the result needs no test, here or for the conversions above.
    free(ftpport_parse(input));
    return 0;
}
