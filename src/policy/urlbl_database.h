// The URL blacklist's database in memory: categories by name, each listing
// domains whole or by path prefix. A category is built once from its files
// and then only read, so it keeps its texts in one block with sorted
// offsets into it: a million domains cost their bytes and four more each,
// and a lookup is a binary search without allocation.
#ifndef QUORVANEL_URLBL_DATABASE_H
#define QUORVANEL_URLBL_DATABASE_H
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One category. Domains compare byte by byte, so an entry written in upper
// case never matches a host (hosts arrive in lower case); path prefixes
// compare without case.
class UrlblCategory {
public:
    // Whether the category lists `domain` for a request to `path`: the
    // domain is listed whole, or one of its prefixes begins the path (or,
    // when given, the path's decoded form).
    bool lists(std::string_view domain, std::string_view path, const std::string_view* decoded_path) const;

    // Every domain in byte order with its prefixes in file order; none for
    // a domain listed whole.
    using DomainFn = std::function<void(std::string_view domain, const std::vector<std::string_view>& prefixes)>;
    void each(const DomainFn& fn) const;

    size_t domain_count() const { return whole.size() + by_path.size(); }

private:
    friend class UrlblCategoryBuilder;

    struct ByPath {
        uint32_t domain;  // offset of the domain's text
        uint32_t first;   // its first prefix in `prefixes`
        uint32_t count;
    };
    const char* at(uint32_t offset) const { return text.data() + offset; }
    const ByPath* by_path_find(std::string_view domain) const;

    std::string text;                // every domain and prefix, each ended by a NUL
    std::vector<uint32_t> whole;     // domains listed whole, sorted by their text
    std::vector<ByPath> by_path;     // domains listed by prefix, sorted, none of them whole
    std::vector<uint32_t> prefixes;  // grouped by domain, in file order, duplicates kept
};

// Collects one category's lines in any order and builds the category: a
// domain listed whole drops the prefixes given for it.
class UrlblCategoryBuilder {
public:
    // False when the category's text would pass 4 GiB; nothing is added.
    bool domain_add(std::string_view domain);
    bool url_add(std::string_view domain, std::string_view prefix);
    UrlblCategory build();
    // Room for this many more bytes of lines (a file's size), so that a
    // large file does not grow the text step by step.
    void reserve_more(size_t bytes);

private:
    bool room_for(size_t bytes) const;
    uint32_t text_add(std::string_view piece);

    struct Url {
        uint32_t domain;
        uint32_t prefix;
    };
    std::string text;
    std::vector<uint32_t> whole;
    std::vector<Url> urls;
};

// The categories by name, in byte order.
using UrlblDatabase = std::map<std::string, UrlblCategory>;

#endif
