// Building a blacklist category from its lines, and looking a domain up in
// it.
#include "urlbl_database.h"
#include "match_pattern.h"
#include <algorithm>
#include <cstring>

namespace {

// Byte order of a stored text (ended by a NUL) against a key that holds no
// NUL, as std::string compares.
int text_compare(const char* stored, std::string_view key) {
    for (size_t i = 0; i < key.size(); i++) {
        unsigned char s = (unsigned char)stored[i];
        unsigned char k = (unsigned char)key[i];
        if (s != k) return !s || s < k ? -1 : 1;
    }
    return stored[key.size()] ? 1 : 0;
}

// The first eight bytes of a text as one number in byte order, zero past
// the text's end: most comparisons of a sort end on it, without a visit to
// the text itself, which is what makes sorting a million domains slow.
uint64_t text_key(const char* text) {
    uint64_t key = 0;
    for (size_t i = 0; i < 8 && text[i]; i++) key |= uint64_t((unsigned char)text[i]) << (56 - 8 * i);
    return key;
}

// The offsets in the byte order of their texts.
void offsets_sort(std::vector<uint32_t>& offsets, const char* base) {
    struct Keyed {
        uint64_t key;
        uint32_t offset;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(offsets.size());
    for (uint32_t offset : offsets) keyed.push_back({text_key(base + offset), offset});
    std::sort(keyed.begin(), keyed.end(), [base](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        // Equal keys with a zero last byte are equal texts, both shorter than eight.
        return (a.key & 0xff) && strcmp(base + a.offset + 8, base + b.offset + 8) < 0;
    });
    for (size_t i = 0; i < keyed.size(); i++) offsets[i] = keyed[i].offset;
}

bool prefix_begins(const char* prefix, std::string_view path) {
    for (size_t i = 0; prefix[i]; i++)
        if (i >= path.size() || match_pattern_fold(prefix[i]) != match_pattern_fold(path[i])) return false;
    return true;
}

}  // namespace

const UrlblCategory::ByPath* UrlblCategory::by_path_find(std::string_view domain) const {
    auto found = std::lower_bound(
        by_path.begin(), by_path.end(), domain,
        [this](const ByPath& entry, std::string_view key) { return text_compare(at(entry.domain), key) < 0; });
    if (found == by_path.end() || text_compare(at(found->domain), domain) != 0) return nullptr;
    return &*found;
}

bool UrlblCategory::lists(std::string_view domain, std::string_view path, const std::string_view* decoded_path) const {
    auto found = std::lower_bound(whole.begin(), whole.end(), domain, [this](uint32_t offset, std::string_view key) {
        return text_compare(at(offset), key) < 0;
    });
    if (found != whole.end() && text_compare(at(*found), domain) == 0) return true;
    const ByPath* entry = by_path_find(domain);
    if (!entry) return false;
    for (uint32_t i = entry->first; i < entry->first + entry->count; i++) {
        const char* prefix = at(prefixes[i]);
        if (prefix_begins(prefix, path) || (decoded_path && prefix_begins(prefix, *decoded_path))) return true;
    }
    return false;
}

void UrlblCategory::each(const DomainFn& fn) const {
    // The two sorted lists merged, so that the walk is in name order.
    static const std::vector<std::string_view> none;
    std::vector<std::string_view> listed;
    size_t w = 0, p = 0;
    while (w < whole.size() || p < by_path.size()) {
        bool take_whole =
            p == by_path.size() || (w < whole.size() && text_compare(at(whole[w]), at(by_path[p].domain)) < 0);
        if (take_whole) {
            fn(at(whole[w++]), none);
            continue;
        }
        const ByPath& entry = by_path[p++];
        listed.clear();
        for (uint32_t i = entry.first; i < entry.first + entry.count; i++) listed.emplace_back(at(prefixes[i]));
        fn(at(entry.domain), listed);
    }
}

void UrlblCategoryBuilder::reserve_more(size_t bytes) {
    // Only a hint: a huge file grows the text as its lines come.
    const size_t hint_max = size_t(1) << 30;
    if (bytes <= hint_max && room_for(bytes)) text.reserve(text.size() + bytes);
}

bool UrlblCategoryBuilder::room_for(size_t bytes) const { return text.size() + bytes < UINT32_MAX; }

uint32_t UrlblCategoryBuilder::text_add(std::string_view piece) {
    uint32_t offset = uint32_t(text.size());
    text.append(piece);
    text.push_back('\0');
    return offset;
}

bool UrlblCategoryBuilder::domain_add(std::string_view domain) {
    if (!room_for(domain.size() + 1)) return false;
    whole.push_back(text_add(domain));
    return true;
}

bool UrlblCategoryBuilder::url_add(std::string_view domain, std::string_view prefix) {
    if (!room_for(domain.size() + prefix.size() + 2)) return false;
    uint32_t at_domain = text_add(domain);
    urls.push_back({at_domain, text_add(prefix)});
    return true;
}

UrlblCategory UrlblCategoryBuilder::build() {
    const char* base = text.data();
    auto less = [base](uint32_t a, uint32_t b) { return strcmp(base + a, base + b) < 0; };
    auto same = [base](uint32_t a, uint32_t b) { return strcmp(base + a, base + b) == 0; };
    offsets_sort(whole, base);
    whole.erase(std::unique(whole.begin(), whole.end(), same), whole.end());

    // A whole-domain entry stands for every path: prefixes given for the
    // same domain add nothing.
    auto is_whole = [&](uint32_t domain) {
        auto found = std::lower_bound(whole.begin(), whole.end(), domain, less);
        return found != whole.end() && same(*found, domain);
    };
    urls.erase(std::remove_if(urls.begin(), urls.end(), [&](const Url& url) { return is_whole(url.domain); }),
               urls.end());
    std::stable_sort(urls.begin(), urls.end(), [&](const Url& a, const Url& b) { return less(a.domain, b.domain); });

    // The texts stay where the lines put them: a copy in sorted order would
    // touch every page of a large list once more for little gain.
    UrlblCategory category;
    for (size_t i = 0; i < urls.size();) {
        size_t end = i;
        while (end < urls.size() && same(urls[end].domain, urls[i].domain)) end++;
        category.by_path.push_back({urls[i].domain, uint32_t(category.prefixes.size()), uint32_t(end - i)});
        for (; i < end; i++) category.prefixes.push_back(urls[i].prefix);
    }
    category.text = std::move(text);
    category.whole = std::move(whole);
    category.whole.shrink_to_fit();
    text.clear();
    whole.clear();
    urls.clear();
    urls.shrink_to_fit();
    return category;
}
