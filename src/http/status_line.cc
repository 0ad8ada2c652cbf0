// Status-line scanning with the rules of the C library's scanf: white space
// in a pattern skips any amount (none included), a word ends at white space
// or after its width, and a number may be preceded by white space and a sign.
#include "status_line.h"
#include <cctype>
#include <cstring>

namespace {

bool space(char c) { return isspace((unsigned char)c) != 0; }

const char* skip_space(const char* p) {
    while (*p && space(*p)) p++;
    return p;
}

// A word of at most `width` characters after optional white space; null
// when there is none.
const char* word(const char* p, char* out, int width) {
    p = skip_space(p);
    int n = 0;
    while (*p && !space(*p) && n < width) out[n++] = *p++;
    out[n] = '\0';
    return n > 0 ? p : nullptr;
}

bool versioned(const char* p) {
    int name = 0;
    while (*p && *p != '/' && name < 10) p++, name++;
    if (name == 0 || *p != '/') return false;
    p++;
    if (!*p++) return false;  // major
    if (*p++ != '.') return false;
    if (!*p++) return false;  // minor
    p = skip_space(p);
    if (*p == '+' || *p == '-') p++;
    return isdigit((unsigned char)*p) != 0;
}

}  // namespace

StatusLineScan status_line_scan(const char* line) {
    StatusLineScan scan;
    scan.versioned = versioned(line);
    const char* rest = word(line, scan.version, 10);
    scan.split = rest && word(rest, scan.code, 10);
    return scan;
}

int status_line_code(const StatusLineScan& scan) {
    const char* code = scan.code;
    if (!scan.split || strlen(code) != 3) return -1;
    for (int i = 0; i < 3; i++)
        if (code[i] < '0' || code[i] > '9') return -1;
    int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    return status >= 100 && status <= 599 ? status : -1;
}
