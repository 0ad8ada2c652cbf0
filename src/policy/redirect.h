// The "redirect" section: rules that map a URL to another by pattern and
// replacement, answering the client with a 302, quietly rewriting the
// request, or rewriting the Location of a server's 301 or 302.
#ifndef QUORVANEL_REDIRECT_H
#define QUORVANEL_REDIRECT_H
#include "rule_pattern.h"
#include "section.h"
#include "stringlist.h"
#include <string>
#include <vector>

struct CONNECTION_T;
class Item;

// One rule, built from an entry's fields by position.
class Redirect {
public:
    int enabled;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string pattern;
    std::string replacement;
    int port;                // -1 keeps the request's port
    int send_302;            // exactly 1: answer the request with a 302
    int url_coding;          // RedirectCoding bits
    int applies_to;          // RedirectAppliesTo; any other value: never
    RuleSubPattern compiled;  // null when the pattern is empty or does not compile
    RuleSubNeed need;         // a subject without it is not given to the engine

    explicit Redirect(const Item& item);
};

class RedirectSection : public Section {
public:
    enum Global { ENABLED };
    enum RuleField {
        RULE_ENABLED,
        RULE_COMMENT,
        RULE_LDAP_PROFILES,
        RULE_PROFILES,
        RULE_PATTERN,
        RULE_REPLACEMENT,
        RULE_PORT,
        RULE_SEND_302,
        RULE_URL_CODING,
        RULE_APPLIES_TO
    };

    // The global switch, read in place under the section lock.
    const int* enabled;

    RedirectSection();
    void update() override;

    // Mode 0 for a request, 1 for a server's Location. 1 when a 302 answer
    // has been sent and the request is finished; 0 otherwise (nothing
    // matched, the request or the Location was rewritten).
    int redirect_do(CONNECTION_T* connection, int mode);

private:
    std::vector<Redirect> redirects;  // entry order; guarded by the section lock

    // The first rule that matches the subject, with its new URL; the caller
    // holds the read lock.
    const Redirect* rule_find(CONNECTION_T* connection, int mode, const std::string& subject, std::string& url);
};

extern RedirectSection* redirect_section;

#endif
