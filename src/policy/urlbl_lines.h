// Reading the lines of the URL blacklist's "domains" and "urls" files: a
// line ends at its first CR, or at its LF when it holds no CR, and a line
// too long for its field is skipped whole, so that no piece of it becomes an
// entry of its own. No files, no locks: bytes in, lines out.
#ifndef QUORVANEL_URLBL_LINES_H
#define QUORVANEL_URLBL_LINES_H
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Longest domain line of a "domains" file.
constexpr size_t URLBL_DOMAIN_LINE_MAX = 1023;
// Longest domain and longest path prefix of a "urls" line.
constexpr size_t URLBL_URL_DOMAIN_MAX = 511;
constexpr size_t URLBL_URL_PREFIX_MAX = 1023;

// Splits bytes given in pieces of any size into lines. Each line is cut at
// its first CR (or NUL, which ends a text), else at its LF; a line whose cut
// text is longer than `limit` is counted as skipped and not handed on. At
// most `limit` + 1 bytes are held, however long a line runs.
class UrlblLineReader {
public:
    using LineFn = std::function<void(std::string_view line)>;

    explicit UrlblLineReader(size_t limit) : limit(limit) {}
    // Hands every line completed by these bytes to `on_line`.
    void feed(const char* data, size_t size, const LineFn& on_line);
    // Hands on the last line when the bytes did not end with an LF.
    void finish(const LineFn& on_line);
    // Lines skipped for their length so far.
    size_t skipped() const { return skipped_count; }

private:
    void line_end(const LineFn& on_line);

    size_t limit;
    std::string text;       // the current line's text so far, up to limit + 1 bytes
    bool cut = false;       // a CR or NUL ended the text; the rest up to the LF is ignored
    bool too_long = false;  // the text went past the limit
    bool started = false;   // bytes of an unfinished line have been seen
    size_t skipped_count = 0;
};

// One line of a "urls" file: the domain before the first "/", and the rest
// from the "/" on (empty without a "/").
struct UrlblUrlLine {
    std::string_view domain;
    std::string_view prefix;
};

// The line split, or false when the domain or the prefix is longer than
// its limit (the line is then skipped, not cut).
bool urlbl_url_line_split(std::string_view line, UrlblUrlLine& out);

#endif
