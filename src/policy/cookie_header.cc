// Parsing a Cookie or Set-Cookie value into its pairs and attributes, and
// building the value back in a fixed order.
#include "cookie_header.h"
#include "log.h"
#include "misc.h"
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

// The date forms an expires attribute is read in, in this order.
const char* const EXPIRES_FORMATS[] = {
    "%a, %d-%b-%Y %H:%M:%S GMT",
    "%a, %d-%b-%y %H:%M:%S GMT",
    "%a, %d %b %Y %T GMT",
};
const char EXPIRES_BUILD_FORMAT[] = "%a, %d-%b-%Y %H:%M:%S GMT";

struct ArrayFree {
    void operator()(char** array) const { array_free(array); }
};

// Compares without regard to case and accepts one leading "$", so "Path", "PATH" and "$Path" are
// all the path attribute. An empty name is harmless: its first character reads as the terminator
// and matches nothing.
bool name_is(const std::string& name, const char* attribute) {
    return strcasecmp(name.c_str(), attribute) == 0 || (name[0] == '$' && strcasecmp(name.c_str() + 1, attribute) == 0);
}

// The first format that reads the beginning of the value; text after the
// date is ignored.
bool expires_read(const std::string& value, struct tm* out) {
    for (const char* format : EXPIRES_FORMATS) {
        struct tm parts;
        // strptime sets only the fields its format names, and a failed attempt may already have
        // filled some of them. Each format therefore starts from zeroed parts, and the caller's
        // record is written only on success.
        memset(&parts, 0, sizeof parts);
        if (strptime(value.c_str(), format, &parts)) {
            *out = parts;
            return true;
        }
    }
    return false;
}

// For the log line of Build: names only, in order, joined as "a, b". Values stay out because they
// may be logins.
std::string joined_names(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string names;
    for (const auto& pair : pairs) names += (names.empty() ? "" : ", ") + pair.first;
    return names;
}

}  // namespace

void CookieHeader::Parse(const std::string& value) {
    // Only these two members are reset. The pairs and flags are appended to, and domain and path
    // are overwritten only when met, so a second call would mix two header values in one record.
    version = 0;
    expires_set = false;
    if (value.empty()) return;
    // The array ends with a null pointer, which stops the loop below, and array_free releases it
    // on every way out.
    std::unique_ptr<char*, ArrayFree> elements(string_break(value.c_str(), ';'));
    if (!elements) return;

    std::string names;
    for (char** element = elements.get(); *element; element++) {
        const char* text = *element;
        while (*text == ' ') text++;
        if (!*text) continue;
        // The first "=" splits the element, so "a=b=c" has the name "a" and the value "b=c".
        const char* equals = strchr(text, '=');
        std::string name = equals ? std::string(text, equals - text) : std::string(text);
        names += (names.empty() ? "" : ", ") + name;
        if (!equals) {
            flags.push_back(name);
            continue;
        }
        std::string item_value(equals + 1);
        // An element such as "path=" is logged by name but otherwise leaves no trace: it becomes
        // neither a pair nor a flag, and an earlier path stays in force.
        if (item_value.empty()) continue;
        if (name_is(name, "version")) {
            // Text that does not begin with a number gives 0, which Build treats the same as no
            // version attribute.
            version = atoi(item_value.c_str());
        } else if (name_is(name, "domain")) {
            domain = item_value;
        } else if (name_is(name, "path")) {
            path = item_value;
        } else if (name_is(name, "expires")) {
            if (expires_read(item_value, &expires)) {
                expires_set = true;
            } else {
                putlog(LOG_WARNING | LOG_COOKIEFILTER, "%s: failed: cookie expiry time: %s", "Parse",
                       item_value.c_str());
                // A date in none of the known forms is kept as an ordinary pair, so Build writes
                // its text back unchanged instead of losing it.
                pairs.emplace_back(name, item_value);
            }
        } else {
            pairs.emplace_back(name, item_value);
        }
    }
    putlog(LOG_DEBUG | LOG_COOKIEFILTER, "%s: %s", "Parse", names.c_str());
}

// Attribute names come back in lower case and flags move to the end: "id=7; Secure; Path=/" is
// rebuilt as "id=7; path=/; Secure".
std::string CookieHeader::Build() const {
    if (pairs.empty()) return "";
    std::string out;
    for (const auto& pair : pairs) out += (out.empty() ? "" : "; ") + pair.first + "=" + pair.second;
    if (!domain.empty()) out += "; domain=" + domain;
    if (!path.empty()) out += "; path=" + path;
    if (expires_set) {
        char date[64];
        // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the
        // attribute is then left out.
        if (strftime(date, sizeof date, EXPIRES_BUILD_FORMAT, &expires) > 0) out += std::string("; expires=") + date;
    }
    if (version != 0) out += "; version=" + std::to_string(version);
    for (const std::string& flag : flags) out += "; " + flag;
    putlog(LOG_DEBUG | LOG_COOKIEFILTER, "%s: %s", "Build", joined_names(pairs).c_str());
    return out;
}
