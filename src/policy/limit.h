// The "limits" section: rules that block requests in time windows, refuse
// them past a request count, cap what they download and upload and slow the
// transfer to the client; the check, the counting and the once-a-second reset.
// (The header is not called limits.h, which would shadow <limits.h>.)
#ifndef QUORVANEL_LIMIT_H
#define QUORVANEL_LIMIT_H
#include "limit_rule.h"
#include "section.h"
#include <ctime>
#include <vector>

struct CONNECTION_T;

class LimitSection : public Section {
public:
    LimitSection();
    // Rebuilds the rules; every counter starts again at zero.
    void update() override;

    // Leaves the request's allowances, the cached-reply flag and the rate on
    // the connection; true when a rule refused it and the page was sent.
    bool check_and_block(CONNECTION_T* connection);
    // Counts a finished request against the rules that apply to it.
    void update(CONNECTION_T* connection);
    // Clears the counters of rules whose window has ended.
    void reset();

    // A copy of the rules with their counters, for tests and pages.
    std::vector<Limit> rules_get();

private:
    std::vector<Limit> rules;  // entry order; guarded by the section lock
    const int* enabled;        // the global field, read in place

    bool skipped(const CONNECTION_T* connection) const;
};

extern LimitSection* limit_section;

// Timer callback, every second: LimitSection::reset.
void limits_reset(void* unused);

// The wall clock the rules read their local time from; tests install their
// own. nullptr restores time().
void limits_clock_set(time_t (*now)());

#endif
