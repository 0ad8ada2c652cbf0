// The "keywords-filtering" section: weighted patterns scored over a buffered
// response body, the block of a response whose score reaches the threshold,
// and the "score" URL command that shows the score instead.
#ifndef QUORVANEL_KEYWORD_H
#define QUORVANEL_KEYWORD_H
#include "keyword_rule.h"
#include "section.h"
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

class KeywordSection : public Section {
public:
    enum Global { ENABLED, THRESHOLD, TEMPLATE };

    // Registers the section's processors and hook.
    KeywordSection();
    void update() override;

    // Would a rule look at this response's body.
    bool check_match(CONNECTION_T* connection);
    // The score of the body (0 when the section is off or bypassed); a null
    // body makes every applying rule count.
    int check(CONNECTION_T* connection, Filebuf* body);
    // True when the response was blocked and the block page sent. Sets
    // SCORE and THRESHOLD for every non-zero score.
    bool check_and_block(CONNECTION_T* connection, Filebuf* body);

private:
    // Global field values, read in place under the section lock.
    const int* filter_enabled;
    const int* threshold;
    const std::string* block_template;
    std::vector<Keyword> rules;  // entry order; guarded by the section lock

    // Whether the rules take part for this request; the caller holds the lock.
    bool active_for(CONNECTION_T* connection) const;
    void block(CONNECTION_T* connection, int score);
};

extern KeywordSection* keyword_section;

// Stage buffcheck: 1 asks for the whole body.
int keyword_buffcheck(CONNECTION_T* connection, Filebuf* unused);
// Stage respcheck: 1 when the response was blocked.
int keyword_respcheck(CONNECTION_T* connection, Filebuf* body);
// Hook prerespmod: answers the "score" URL command; 1 when it answered.
int keyword_prerespmod(void* connection, void* body);

#endif
