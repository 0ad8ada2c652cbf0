// The URL work of the redirect rules as plain functions over texts: the
// subject a rule is matched against, the coding of the new URL's path, the
// parts a silent rewrite takes from it and the Location of a 302 answer.
#ifndef QUORVANEL_REDIRECT_URL_H
#define QUORVANEL_REDIRECT_URL_H
#include <string>

struct HEADER;

// Bits of a rule's url_coding.
enum RedirectCoding : int {
    REDIRECT_ENCODE_PATH = 1,
    REDIRECT_DECODE_SUBJECT = 2,
    REDIRECT_DECODE_PATH = 4,
};

// Modes of redirect_do, and the rules' applies_to values.
enum RedirectMode : int { REDIRECT_REQUEST = 0, REDIRECT_LOCATION = 1 };
enum RedirectAppliesTo : int { REDIRECT_TO_LOCATIONS = 0, REDIRECT_TO_REQUESTS = 1, REDIRECT_TO_BOTH = 2 };

// Whether a rule with this applies_to is tried in the mode.
bool redirect_mode_admitted(int applies_to, int mode);

// Mode 1: the response's Location; mode 0: "scheme://host/path" without the
// port, or the path alone when the request names no host. The whole text:
// a long URL must not slip past a rule by being cut.
std::string redirect_subject(int mode, const HEADER* request, const HEADER* response);

// The new URL with the text after the first "/" of its host part URL-encoded
// (bit 1, which wins) or URL-decoded (bit 4).
std::string redirect_path_code(const std::string& url, int url_coding);

// False when the URL holds a control byte: a CR or LF would split the 302
// answer or the request line sent on, a NUL would cut it short.
bool redirect_url_clean(const std::string& url);

// What a silent rewrite takes from the new URL. A URL that begins with "/"
// and has no "://" keeps the request's host and scheme.
struct RedirectTarget {
    bool has_scheme = false;
    std::string scheme;
    bool has_host = false;
    std::string host;
    std::string path;  // "/" when the URL has none
};
RedirectTarget redirect_target_parse(const std::string& url);

// The Location of a 302 answer: the request's URL commands ("xx--..."
// labels, possibly empty) put in front of the host, right after the first
// "://" or in front of the whole URL; a bare path gets none. Commands that
// would make the Location longer than `limit` are left out rather than the
// Location cut, which would send the browser elsewhere.
std::string redirect_location_build(const std::string& url, const std::string& commands, size_t limit);

#endif
