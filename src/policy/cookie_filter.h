// The "cookies-filtering" section: allow and deny rules that decide, line by
// line, whether a Cookie line of a request or a Set-Cookie line of a
// response is passed on; the header writer asks it through the connection
// layer. Also the page of the URL command "cookies".
#ifndef QUORVANEL_COOKIE_FILTER_H
#define QUORVANEL_COOKIE_FILTER_H
#include "cookie_filter_rule.h"
#include "section.h"
#include <vector>

struct CONNECTION_T;

class CookieSection : public Section {
public:
    enum Global { ENABLED, POLICY };

    // Registers the section's check with the header writer.
    CookieSection();
    // Rebuilds both lists; write lock held.
    void update() override;

    // direction 0: a Set-Cookie line of a response; 1: a Cookie line of a
    // request. true passes the line.
    bool check(int direction, CONNECTION_T* connection, CookieHeader& cookie);
    // Whether the section would test this connection's lines at all, so
    // that lines are parsed (and their names logged) only when it would.
    bool filtering(CONNECTION_T* connection);

private:
    std::vector<Cookie> allow_rules;  // guarded by the section lock
    std::vector<Cookie> deny_rules;
    const int* enabled;  // global fields, read in place under the lock
    const int* policy;
};

extern CookieSection* cookie_section;

// Answers the request with the cookies its request sent and its response
// set, as received.
void interface_cookies_show(CONNECTION_T* connection);

#endif
