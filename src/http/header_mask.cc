// Masking of credentials and cookies in header text bound for log lines.
#include "header_mask.h"
#include <cstring>
#include <strings.h>

namespace {

// Reduces secret header values so that header text can be written to a log. The block is walked
// one physical line at a time, and each line's name is classed as credentials, cookies or neither.
// Credentials keep their first word, cookies their names, and other lines are copied byte for
// byte. One flag carries the verdict from a line to the folded lines after it, so lines must be
// handled in order.
enum class Secret { NONE, CREDENTIALS, COOKIES };

bool name_is(const std::string& name, const char* wanted) { return strcasecmp(name.c_str(), wanted) == 0; }

bool name_begins(const std::string& name, const char* prefix) {
    return strncasecmp(name.c_str(), prefix, strlen(prefix)) == 0;
}

Secret secret_of(const std::string& name) {
    if (name_is(name, "Authorization") || name_is(name, "Proxy-Authorization") || name_is(name, "WWW-Authenticate") ||
        name_is(name, "Proxy-Authenticate"))
        return Secret::CREDENTIALS;
    // A prefix match, so that "Cookie2" and "Set-Cookie2" are caught too.
    if (name_begins(name, "Cookie") || name_begins(name, "Set-Cookie")) return Secret::COOKIES;
    return Secret::NONE;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// "a=1; b=2" shows "a; b"; a Set-Cookie line's attributes go with its value.
std::string cookie_names(const std::string& value, bool first_only) {
    std::string names;
    size_t start = 0;
    // An empty last piece, as after "a=1;", still gets a pass and adds nothing; end + 1 then steps
    // past the size and ends the loop.
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos) end = value.size();
        std::string pair = value.substr(start, end - start);
        std::string name = trimmed(pair.substr(0, pair.find('=')));
        if (!name.empty()) {
            if (!names.empty()) names += "; ";
            names += name;
        }
        if (first_only) break;
        start = end + 1;
    }
    return names;
}

std::string first_word(const std::string& value) {
    // Trimmed first, since a leading blank would make the first word empty: " Basic abc" gives
    // "Basic".
    std::string text = trimmed(value);
    return text.substr(0, text.find_first_of(" \t"));
}

}  // namespace

std::string header_value_mask(const std::string& name, const std::string& value) {
    switch (secret_of(name)) {
    case Secret::CREDENTIALS: return first_word(value);
    case Secret::COOKIES: return cookie_names(value, name_begins(name, "Set-Cookie"));
    default: return value;
    }
}

std::string header_text_mask(const std::string& text) {
    std::string out;
    bool masking = false;  // a folded continuation belongs to the line before
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        size_t body_end = line.find_last_not_of("\r\n");
        std::string ending = body_end == std::string::npos ? line : line.substr(body_end + 1);
        std::string body = body_end == std::string::npos ? std::string() : line.substr(0, body_end + 1);
        if (!body.empty() && (body[0] == ' ' || body[0] == '\t')) {
            // Dropped whole, line end included; the flag stays set, so further folds go as well.
            if (!masking) out += line;
            continue;
        }
        size_t colon = body.find(':');
        std::string name = colon == std::string::npos ? std::string() : body.substr(0, colon);
        masking = colon != std::string::npos && secret_of(name) != Secret::NONE;
        if (!masking) {
            out += line;
            continue;
        }
        out += name + ": " + header_value_mask(name, body.substr(colon + 1)) + ending;
    }
    return out;
}
