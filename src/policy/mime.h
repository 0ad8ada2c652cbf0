// The "mime-filtering" section: allow and deny rules on a response's
// Content-Type with the request's host and path, the block that answers the
// client as soon as the response header is known, and the "mime" page.
#ifndef QUORVANEL_MIME_H
#define QUORVANEL_MIME_H
#include "mime_rule.h"
#include "section.h"
#include <string>
#include <vector>

struct CONNECTION_T;

class MimeSection : public Section {
public:
    enum Global { ENABLED, POLICY, TEMPLATE };

    MimeSection();
    void update() override;

    // The rule that blocks the response (the "Global Policy" rule when the
    // policy itself does), or null when it passes. The caller holds the
    // read lock.
    const Mime* check(CONNECTION_T* connection);
    // True: the response may pass. False: it was blocked and the block page
    // has been sent.
    bool check_and_block(CONNECTION_T* connection);
    // Answers with the page naming the rule that would block the response.
    void check_show(CONNECTION_T* connection);

private:
    // Global field values, read in place under the section lock.
    const int* filter_enabled;
    const int* policy;
    const std::string* default_template;
    std::vector<Mime> allow;  // entry order; guarded by the section lock
    std::vector<Mime> deny;   // likewise
    Mime global_policy;       // stands for the policy; no entry, every text empty

    // The first non-empty of the rule's template, the section's, "blocked".
    std::string template_of(const Mime& rule) const;
};

extern MimeSection* mime_section;

#endif
