// The category vocabulary: 31 keywords in score-index order.
#include "orvex_keywords.h"

namespace {

// Translates category keywords to score indexes and indexes to page labels. A row's position in
// KEYWORDS is its index, and keyword_map builds the lookup map from the same rows, so both
// directions agree. Score files hold scores by position, so moving a row gives the stored numbers
// another category.
struct Keyword {
    const char* keyword;
    const char* label;
};

// A row short of ORVEX_KEYWORDS would leave null pointers, and keyword_map would make a string
// from one.
const Keyword KEYWORDS[ORVEX_KEYWORDS] = {
    {"ads", "Ads"},
    {"adult", "Adult"},
    {"adult_education", "Adult Education"},
    {"arts", "Arts"},
    {"chat", "Chat"},
    {"drugs", "Drugs"},
    {"education", "Education"},
    {"fileshare", "Fileshare"},
    {"finance", "Finance"},
    {"gambling", "Gambling"},
    {"games", "Games"},
    {"government", "Government"},
    {"hacking", "Hacking"},
    {"hate", "Hate"},
    {"highrisk", "Highrisk"},
    {"housekeeping", "Housekeeping"},
    {"instantmessaging", "Instantmessaging"},
    {"jobs", "Jobs"},
    {"leisure", "Leisure"},
    {"mail", "Mail"},
    {"multimedia", "Multimedia"},
    {"news", "News"},
    {"porn", "Porn"},
    {"proxy", "Proxy"},
    {"searchengines", "Searchengines"},
    {"shopping", "Shopping"},
    {"social", "Social"},
    {"sports", "Sports"},
    {"systemutils", "Systemutils"},
    {"travel", "Travel"},
    {"business", "Business"},
};

std::map<std::string, int> keyword_map() {
    std::map<std::string, int> map;
    for (int i = 0; i < ORVEX_KEYWORDS; i++) map[KEYWORDS[i].keyword] = i;
    return map;
}

}  // namespace

// KEYWORDS holds only constants and is ready before this map is built at start-up; initializers in
// other source files cannot count on the map.
const std::map<std::string, int> data = keyword_map();

int orvex_keyword_index(const std::string& keyword) {
    auto found = data.find(keyword);
    return found == data.end() ? -1 : found->second;
}

const char* orvex_keyword_label(int index) { return index >= 0 && index < ORVEX_KEYWORDS ? KEYWORDS[index].label : ""; }
