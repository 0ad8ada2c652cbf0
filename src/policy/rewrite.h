// The "rewrite" section: search-and-replace rules over the raw request and
// response header texts and the held request and response bodies, and the
// five processors that apply them on a request's road.
#ifndef QUORVANEL_REWRITE_H
#define QUORVANEL_REWRITE_H
#include "rule_pattern.h"
#include "section.h"
#include "stringlist.h"
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;
class Item;

// What a rule edits: the bits of its applies_to, and the kind passed to
// rewrite_do.
enum RewriteKind : int {
    REWRITE_REQUEST_HEADER = 1,
    REWRITE_RESPONSE_HEADER = 2,
    REWRITE_RESPONSE_BODY = 4,
    REWRITE_REQUEST_BODY = 8,
};

// One rule, built from an entry's fields by position.
class Rewrite {
public:
    int enabled;
    std::string comment;
    StringList profiles;
    std::string mime_type;
    std::string pattern;
    std::string replacement;
    int applies_to;                // RewriteKind bits
    RuleCondPattern mime_compiled;  // null: no MIME condition
    RuleSubPattern compiled;        // null: the rule never applies

    explicit Rewrite(const Item& item);
};

// Whether a rule takes part for a kind, over what the request gives: its
// active profiles, whether it has a request header, and the response's
// Content-Type (null when none).
bool rewrite_rule_selected(const Rewrite& rule, int kind, const StringList& profiles, bool has_request,
                           const char* content_type);

class RewriteSection : public Section {
public:
    enum Global { ENABLED };
    enum RuleField {
        RULE_ENABLED,
        RULE_COMMENT,
        RULE_PROFILES,
        RULE_MIME_TYPE,
        RULE_PATTERN,
        RULE_REPLACEMENT,
        RULE_APPLIES_TO
    };

    // The global switch, read in place under the section lock.
    const int* enabled;

    // Creates the section and registers its processors.
    RewriteSection();
    void update() override;

    // Applies every selected rule, in order, to the buffer; 1 when at least
    // one was applied, found or not.
    int rewrite_do(CONNECTION_T* connection, Filebuf* buffer, int kind);
    // 1 when some rule would be applied for the kind.
    int check_match(CONNECTION_T* connection, int kind);

private:
    std::vector<Rewrite> rewrites;  // entry order; guarded by the section lock

    // Bypassed or switched off; the caller holds the read lock.
    bool idle(const CONNECTION_T* connection) const;
};

extern RewriteSection* rewrite_section;

// The processors, for stages reqheader, respheader, reqmod, respmod and
// buffcheck.
int rewrite_reqheader(CONNECTION_T* connection, Filebuf* buffer);
int rewrite_respheader(CONNECTION_T* connection, Filebuf* buffer);
int rewrite_reqmod(CONNECTION_T* connection, Filebuf* buffer);
int rewrite_respmod(CONNECTION_T* connection, Filebuf* buffer);
int rewrite_buffcheck(CONNECTION_T* connection, Filebuf* buffer);

#endif
