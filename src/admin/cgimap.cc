// Parsing the form arguments of a web-interface request.
#include "cgimap.h"
#include "fatal.h"
#include "log.h"
#include "url.h"
#include <cstdlib>
#include <cstring>

namespace {

// Decoded whole: a zero byte stays in the value, for the form reading to
// refuse rather than to cut the value short.
std::string form_decode(const std::string& text) { return url_decode_bytes(text.c_str(), (unsigned)text.size()); }

// A name as it may stand in a log line: control characters would forge lines.
std::string form_loggable(const std::string& name) {
    std::string out;
    for (char c : name) out += ((unsigned char)c < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

}  // namespace

void CGIMap::parse(const char* arguments) {
    if (!arguments || !*arguments) return;
    std::string names;
    const char* item = arguments;
    while (true) {
        const char* end = strchr(item, '&');
        std::string text = end ? std::string(item, end - item) : std::string(item);
        std::string::size_type equals = text.rfind('=');
        if (equals != std::string::npos) {
            std::string name = form_decode(text.substr(0, equals));
            (*this)[name] = form_decode(text.substr(equals + 1));
            names += (names.empty() ? "" : " ") + form_loggable(name);
        }
        if (!end) break;
        item = end + 1;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "cgi arguments: %s", names.c_str());
}

int xatoi(const std::string& value) { return value.empty() ? -1 : atoi(value.c_str()); }
