// The blacklist files' line reader and the split of a "urls" line.
#include "urlbl_lines.h"
#include <algorithm>
#include <cstring>

namespace {

// Where a line's text ends: at its first CR or NUL, else at `stop`.
const char* text_end_find(const char* data, const char* stop) {
    while (data < stop && *data != '\r' && *data != '\0') data++;
    return data;
}

}  // namespace

void UrlblLineReader::feed(const char* data, size_t size, const LineFn& on_line) {
    const char* end = data + size;
    while (data < end) {
        const char* newline = static_cast<const char*>(memchr(data, '\n', size_t(end - data)));
        const char* stop = newline ? newline : end;
        if (!started && newline) {
            // A whole line within these bytes, the common case: handed on
            // where it lies.
            size_t length = size_t(text_end_find(data, stop) - data);
            if (length > limit) skipped_count++;
            else on_line(std::string_view(data, length));
            data = newline + 1;
            continue;
        }
        started = started || stop > data;
        if (!cut && !too_long) {
            // Only the text before a CR or NUL counts, and only up to one
            // byte past the limit: enough to know the line is too long.
            const char* text_end = text_end_find(data, stop);
            cut = text_end < stop;
            size_t room = limit + 1 - text.size();
            size_t taken = std::min(size_t(text_end - data), room);
            text.append(data, taken);
            too_long = text.size() > limit;
        }
        if (!newline) return;
        line_end(on_line);
        data = newline + 1;
    }
}

void UrlblLineReader::finish(const LineFn& on_line) {
    if (started) line_end(on_line);
}

void UrlblLineReader::line_end(const LineFn& on_line) {
    if (too_long) skipped_count++;
    else on_line(text);
    text.clear();
    cut = too_long = started = false;
}

bool urlbl_url_line_split(std::string_view line, UrlblUrlLine& out) {
    size_t slash = line.find('/');
    out.domain = line.substr(0, slash);
    out.prefix = slash == std::string_view::npos ? std::string_view() : line.substr(slash);
    return out.domain.size() <= URLBL_URL_DOMAIN_MAX && out.prefix.size() <= URLBL_URL_PREFIX_MAX;
}
