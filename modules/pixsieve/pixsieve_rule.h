// One "pixsieve" rule and the choice of the rule that decides a request:
// plain data and a plain function, shared with the unit tests.
#ifndef PIXSIEVE_RULE_H
#define PIXSIEVE_RULE_H
#include "field.h"
#include "stringlist.h"
#include <string>
#include <vector>

// Field positions of a rule entry.
enum PixsieveField { PIXSIEVE_ENABLED, PIXSIEVE_COMMENT, PIXSIEVE_PROFILES, PIXSIEVE_THRESHOLD, PIXSIEVE_TEMPLATE };

struct Pixsieve {
    int enabled = 0;
    std::string comment;
    StringList profiles;
    double threshold = 0;
    std::string block_template;  // empty: the section's

    Pixsieve() = default;
    explicit Pixsieve(const FieldVector& fields);
};

// The first enabled rule whose profile list passes against the request's
// active profiles, or null. Later rules are never consulted, so a rule with
// an unusable threshold still decides for the requests it applies to.
const Pixsieve* pixsieve_rule_find(const std::vector<Pixsieve>& rules, const StringList& profiles);

// The block template of a deciding rule: its own, else the section's, else
// "checkeredgif".
std::string pixsieve_template_of(const Pixsieve& rule, const std::string& section_template);

#endif
