// Fuzz target: the URL blacklist's line reader over bytes fed in pieces of
// any size must give exactly the lines of a plain reading of the whole
// text, none longer than its limit; the lines then build a category whose
// lookups find what was listed.
#include "urlbl_database.h"
#include "urlbl_lines.h"
#include "urlbl_load.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

struct Lines {
    std::vector<std::string> kept;
    size_t skipped = 0;
};

// The lines as the whole text gives them, read the simple way.
Lines reference(std::string_view text, size_t limit) {
    Lines out;
    size_t at = 0;
    while (at < text.size()) {
        size_t newline = text.find('\n', at);
        std::string_view line =
            text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
        line = line.substr(0, line.find_first_of(std::string_view("\r\0", 2)));
        if (line.size() > limit) out.skipped++;
        else out.kept.emplace_back(line);
        if (newline == std::string_view::npos) break;
        at = newline + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t limit = data[0] % 64;
    const size_t piece = data[1] % 32 + 1;
    std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    Lines got;
    UrlblLineReader reader(limit);
    UrlblLineReader::LineFn take = [&got, limit](std::string_view line) {
        require(line.size() <= limit);
        require(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        got.kept.emplace_back(line);
    };
    for (size_t at = 0; at < text.size(); at += piece)
        reader.feed(text.data() + at, std::min(piece, text.size() - at), take);
    reader.finish(take);
    got.skipped = reader.skipped();
    Lines expected = reference(text, limit);
    require(got.kept == expected.kept);
    require(got.skipped == expected.skipped);

    // The same bytes as a "domains" file and as a "urls" file of one category.
    UrlblCategoryBuilder builder;
    UrlblFileFeed domains(UrlblFileFeed::DOMAINS, builder);
    domains.feed(text.data(), text.size());
    domains.finish();
    UrlblFileFeed urls(UrlblFileFeed::URLS, builder);
    urls.feed(text.data(), text.size());
    urls.finish();
    UrlblCategory category = builder.build();
    for (const std::string& line : reference(text, URLBL_DOMAIN_LINE_MAX).kept)
        if (!line.empty()) require(category.lists(line, "", nullptr));
    size_t walked = 0;
    category.each([&](std::string_view domain, const std::vector<std::string_view>& prefixes) {
        walked++;
        require(!domain.empty());
        for (std::string_view prefix : prefixes) require(category.lists(domain, prefix, nullptr));
    });
    require(walked == category.domain_count());
    return 0;
}
