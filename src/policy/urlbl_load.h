// Reading the URL blacklist's database from its directory: one
// subdirectory per category, each with an optional "domains" and "urls"
// file.
#ifndef QUORVANEL_URLBL_LOAD_H
#define QUORVANEL_URLBL_LOAD_H
#include "urlbl_database.h"
#include "urlbl_lines.h"
#include <cstddef>
#include <string>

// Longest path of a directory entry ("<directory>/<entry>").
constexpr size_t URLBL_ENTRY_PATH_MAX = 1022;

struct UrlblLoadResult {
    bool opened = false;  // the directory could be read
    int categories = 0;
    size_t skipped = 0;  // lines left out for their length, or for a category past 4 GiB
};

// Adds every subdirectory of `directory` to `database` as a category, in
// the order the directory gives them; a missing or unreadable file lists
// nothing.
UrlblLoadResult urlbl_database_read(const std::string& directory, UrlblDatabase& database);

// Hands the lines of a "domains" file's bytes, or a "urls" file's, to the
// builder; the lines skipped for their length are added to `skipped`.
// Split from the file reading so that any bytes can be tried.
class UrlblFileFeed {
public:
    enum Kind { DOMAINS, URLS };
    UrlblFileFeed(Kind kind, UrlblCategoryBuilder& builder);
    UrlblFileFeed(const UrlblFileFeed&) = delete;  // its line callback points at itself
    UrlblFileFeed& operator=(const UrlblFileFeed&) = delete;
    void feed(const char* data, size_t size);
    // Ends the last line; the count of lines skipped.
    size_t finish();

private:
    void line(std::string_view text);

    Kind kind;
    UrlblCategoryBuilder& builder;
    UrlblLineReader reader;
    UrlblLineReader::LineFn on_line;
    size_t refused = 0;  // split or builder refusals
};

#endif
