// The "header-filtering" section: allow and deny rules that decide which
// received header lines of a request or a response are passed on, and
// insert rules that add lines. It builds the header's filtered list, which
// the header writer then sends in place of the received one.
#ifndef QUORVANEL_HEADER_FILTER_H
#define QUORVANEL_HEADER_FILTER_H
#include "header_filter_rule.h"
#include "section.h"
#include <vector>

struct CONNECTION_T;

class HeaderSection : public Section {
public:
    enum Global { ENABLED, POLICY };

    HeaderSection();
    // Rebuilds the three lists; write lock held.
    void update() override;

    // direction 1 filters the request header, any other the response header.
    // The result is always 0.
    int filter(CONNECTION_T* connection, int direction);

private:
    std::vector<Header> allow_rules;  // guarded by the section lock
    std::vector<Header> deny_rules;
    std::vector<Header> insert_rules;
    const int* enabled;  // global fields, read in place under the lock
    const int* policy;
};

extern HeaderSection* header_section;

#endif
