// Subjects, path coding, rewrite targets and Locations of the redirect
// rules, without locks or sockets.
#include "redirect_url.h"
#include "header.h"
#include "url.h"
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Works out, from plain strings, what a redirect rule is matched against and what its result
// means. redirect_subject builds the text to match; the expanded replacement goes through
// redirect_path_code and then redirect_url_clean, in that order because decoding can bring in
// control characters. The result is split by redirect_target_parse to rewrite a request, or joined
// with the URL commands by redirect_location_build for a 302 answer.
struct HeapText {
    char* text;
    ~HeapText() { free(text); }
    std::string value() const { return text ? std::string(text) : std::string(); }
};

const char* text_or_empty(const char* text) { return text ? text : ""; }

// Where the host part of a URL starts: after the first "://", else at 0.
size_t host_start(const std::string& url) {
    size_t separator = url.find("://");
    return separator == std::string::npos ? 0 : separator + 3;
}

}  // namespace

bool redirect_mode_admitted(int applies_to, int mode) {
    switch (applies_to) {
    case REDIRECT_TO_BOTH: return true;
    case REDIRECT_TO_REQUESTS: return mode == REDIRECT_REQUEST;
    case REDIRECT_TO_LOCATIONS: return mode == REDIRECT_LOCATION;
    default: return false;
    }
}

std::string redirect_subject(int mode, const HEADER* request, const HEADER* response) {
    if (mode == REDIRECT_LOCATION) return response ? text_or_empty(response->location) : "";
    if (!request) return "";
    // Without a host the subject is the path alone, so a pattern that expects a scheme and host
    // can't match such a request.
    if (!request->host) return text_or_empty(request->path);
    return std::string(text_or_empty(request->scheme)) + "://" + request->host + text_or_empty(request->path);
}

std::string redirect_path_code(const std::string& url, int url_coding) {
    if (!(url_coding & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH))) return url;
    size_t slash = url.find('/', host_start(url));
    if (slash == std::string::npos) return url;
    std::string rest = url.substr(slash + 1);
    // Decoded bytes whole: a NUL must reach the check of the new URL rather
    // than cut it short.
    if (!(url_coding & REDIRECT_ENCODE_PATH)) return url.substr(0, slash + 1) + url_decode_bytes(rest.c_str(), ~0u);
    // With both bits set the path is encoded and not decoded, as the return above needs the encode
    // bit clear.
    HeapText coded{url_encode(rest.c_str(), ~0u)};
    return url.substr(0, slash + 1) + coded.value();
}

bool redirect_url_clean(const std::string& url) {
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and refused
    // as control characters.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

RedirectTarget redirect_target_parse(const std::string& url) {
    RedirectTarget target;
    size_t separator = url.find("://");
    size_t rest = 0;
    if (separator != std::string::npos) {
        target.has_scheme = true;
        target.scheme = url.substr(0, separator);
        rest = separator + 3;
    }
    size_t slash = url.find('/', rest);
    if (slash == std::string::npos || url[0] != '/') {
        target.has_host = true;
        target.host = url.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
    }
    target.path = slash == std::string::npos ? "/" : url.substr(slash);
    return target;
}

std::string redirect_location_build(const std::string& url, const std::string& commands, size_t limit) {
    // A URL that begins with a slash has no host to put the commands in front of.
    if (commands.empty() || url.empty() || url[0] == '/') return url;
    size_t separator = url.find("://");
    std::string location = separator == std::string::npos
                               ? commands + url
                               : url.substr(0, separator) + "://" + commands + url.substr(separator + 3);
    // Over the limit the commands are left out whole rather than cut; the URL itself is returned
    // at any length.
    return location.size() > limit ? url : location;
}
