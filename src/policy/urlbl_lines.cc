// The blacklist files' line reader and the split of a "urls" line.
#include "urlbl_lines.h"
#include <algorithm>
#include <cstring>

void UrlblLineReader::feed(const char* data, size_t size, const LineFn& on_line) {
    const char* end = data + size;
    while (data < end) {
        const char* newline = static_cast<const char*>(memchr(data, '\n', size_t(end - data)));
        const char* stop = newline ? newline : end;
        started = started || stop > data;
        if (!cut && !too_long) {
            // Only the text before a CR or NUL counts, and only up to one
            // byte past the limit: enough to know the line is too long.
            const char* text_end = data;
            while (text_end < stop && *text_end != '\r' && *text_end != '\0') text_end++;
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
