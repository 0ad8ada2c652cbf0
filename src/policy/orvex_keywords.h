// The category vocabulary of the category service: each keyword's score
// index and the label the "/orvex" page shows above it.
#ifndef QUORVANEL_ORVEX_KEYWORDS_H
#define QUORVANEL_ORVEX_KEYWORDS_H
#include <array>
#include <map>
#include <string>

// Scores per site: one per keyword and a last one that no keyword names
// (only the score files set it).
constexpr int ORVEX_SCORES = 32;
constexpr int ORVEX_KEYWORDS = 31;
using OrvScores = std::array<int, ORVEX_SCORES>;

// Keyword to score index, filled once and then only read.
extern const std::map<std::string, int> data;

// The score index of a keyword (exact, case-sensitive), or -1.
int orvex_keyword_index(const std::string& keyword);
// The page label of a score index, "" for index 31 and outside the table.
const char* orvex_keyword_label(int index);

#endif
