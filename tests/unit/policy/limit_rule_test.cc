// Limit rules over plain data: the walk that decides a request's refusal,
// allowances and rate, counting a finished request, and restarting counters
// when a window ends.
#include "limit_rule.h"
#include <climits>
#include <gtest/gtest.h>
#include <vector>

namespace {

// MB and GB are 64-bit, so products such as 6 * GB in the cases below are not cut to 32 bits.
constexpr uint64_t MB = 1024 * 1024;
constexpr uint64_t GB = 1024 * MB;

// `used` goes straight into the counter, so a case can start with a partly or wholly spent quota
// without calling limit_count first.
Limit quota_rule(uint64_t download, uint64_t used) {
    Limit rule;
    rule.enabled = 1;
    rule.download_quota = download;
    rule.counters.downloaded = used;
    return rule;
}

Limit rate_rule(uint64_t rate) {
    Limit rule;
    rule.enabled = 1;
    rule.transfer_rate = rate;
    return rule;
}

// `served` presets the request counter. With max 3, a value of 2 still passes and 3 refuses,
// because the limit counts as reached once the two are equal.
Limit request_rule(uint32_t max, uint64_t served) {
    Limit rule;
    rule.enabled = 1;
    rule.max_requests = max;
    rule.counters.requests = served;
    return rule;
}

// No time part is set, so this rule applies at any hour until hours() narrows it.
Limit block_rule() {
    Limit rule;
    rule.enabled = 1;
    rule.action = LIMIT_ACTION_BLOCK;
    return rule;
}

// Hours from..to every day.
Limit hours(Limit rule, int from, int to) {
    // The 1 in each pair switches that hour bound on. The end hour belongs to the window in full:
    // 9 to 17 runs from 9:00 through 17:59 and is over at 18:00.
    rule.recurring = 1;
    rule.start.hour = {1, from};
    rule.end.hour = {1, to};
    return rule;
}

// Fields not set here stay zero, and mktime is not called to fill them. The month is therefore
// January and tm_wday stays 0 whatever the day, so a case with a weekday part would have to set it
// itself.
struct tm at(int hour, int minute) {
    struct tm now {};
    now.tm_year = 126;
    now.tm_mday = 17;
    now.tm_hour = hour;
    now.tm_min = minute;
    return now;
}

LimitFacts facts_at(int hour, int minute) {
    LimitFacts facts;
    facts.now = at(hour, minute);
    return facts;
}

}  // namespace

// Each row runs one rule list through limit_decide at 12:30. For the first quota row, 100 MB less
// 90 MB used leaves 10 MB, which beats the untouched 50 MB, and the quota reported is the 100 MB
// of that same rule.
TEST(LimitDecide, EveryApplyingRuleTakesPart) {
    struct Case {
        const char* what;
        std::vector<Limit> rules;
        LimitRefusal refusal;
        // Index into `rules`, compared for refusing rows alone.
        size_t refusing_rule;
        // UINT64_MAX means no quota applies, while 0 means a quota is used up: 250 used of 100
        // must give 0, not an unsigned wrap to a huge allowance.
        uint64_t download_allowance;
        uint64_t download_quota;
        unsigned rate;
    } cases[] = {
        {"nothing applies", {}, LimitRefusal::NONE, 0, UINT64_MAX, 0, 0},
        {"the smallest remaining allowance wins, with its own quota",
         {quota_rule(100 * MB, 90 * MB), quota_rule(50 * MB, 0)},
         LimitRefusal::NONE,
         0,
         10 * MB,
         100 * MB,
         0},
        {"a used-up quota leaves nothing", {quota_rule(100, 250)}, LimitRefusal::NONE, 0, 0, 100, 0},
        {"allowances beyond 32 bits stay whole",
         {quota_rule(6 * GB, 1 * GB)},
         LimitRefusal::NONE,
         0,
         5 * GB,
         6 * GB,
         0},
        {"the lowest rate wins; 0 is no rate",
         {rate_rule(10000), rate_rule(0), rate_rule(5000), rate_rule(7000)},
         LimitRefusal::NONE,
         0,
         UINT64_MAX,
         0,
         5000},
        {"a rate of a few bytes is a rate", {rate_rule(3)}, LimitRefusal::NONE, 0, UINT64_MAX, 0, 3},
        {"a rate beyond 32 bits saturates", {rate_rule(5 * GB)}, LimitRefusal::NONE, 0, UINT64_MAX, 0, UINT_MAX},
        {"requests below the limit pass", {request_rule(3, 2)}, LimitRefusal::NONE, 0, UINT64_MAX, 0, 0},
        {"the limit reached refuses",
         {rate_rule(100), request_rule(3, 3)},
         LimitRefusal::MAX_REQUESTS,
         1,
         UINT64_MAX,
         0,
         100},
        {"a block refuses and ends the walk",
         {block_rule(), request_rule(1, 5)},
         LimitRefusal::TIME,
         0,
         UINT64_MAX,
         0,
         0},
        {"a block outside its hours is no rule",
         {hours(block_rule(), 9, 10), quota_rule(100, 0)},
         LimitRefusal::NONE,
         0,
         100,
         100,
         0},
    };
    for (const Case& c : cases) {
        // Half past twelve lies outside the 9 to 10 window of the last row, so its block is passed
        // over and the quota rule behind it still counts.
        LimitDecision decision = limit_decide(c.rules, facts_at(12, 30));
        EXPECT_EQ(decision.refusal, c.refusal) << c.what;
        // For a refusal just the kind and the rule's index are compared. The allowance, quota and
        // rate columns of such rows are not checked.
        if (c.refusal != LimitRefusal::NONE) {
            EXPECT_EQ(decision.refusing_rule, c.refusing_rule) << c.what;
            continue;
        }
        EXPECT_EQ(decision.download_allowance, c.download_allowance) << c.what;
        EXPECT_EQ(decision.download_quota, c.download_quota) << c.what;
        EXPECT_EQ(decision.rate, c.rate) << c.what;
    }
}

TEST(LimitDecide, ProfilesAndEnabledChooseTheRules) {
    StringList held("staff", ',');
    LimitFacts facts = facts_at(12, 0);
    // The facts hold a pointer to the list, so `held` has to outlive the limit_decide calls.
    facts.profiles = &held;
    Limit staff = quota_rule(100, 0);
    staff.profiles = StringList("staff", ',');
    Limit guests = quota_rule(10, 0);
    guests.profiles = StringList("guest", ',');
    Limit disabled = quota_rule(5, 0);
    disabled.enabled = 0;
    // The rules that must stay out have the smaller quotas, 10 and 5. If either took part the
    // allowance would drop below 100.
    LimitDecision decision = limit_decide({staff, guests, disabled}, facts);
    EXPECT_TRUE(decision.applied);
    EXPECT_EQ(decision.download_allowance, 100u);
    EXPECT_FALSE(limit_decide({guests, disabled}, facts).applied);
}

TEST(LimitCount, WhatAFinishedRequestAddsUp) {
    struct Case {
        const char* what;
        uint32_t flags;
        bool from_cache;
        LimitCounters expected;
    } cases[] = {
        {"a fetched reply counts everything", 0, false, {1000, 200, 1}},
        {"a cache hit counts no download", 0, true, {0, 200, 1}},
        {"unless cached replies count", LIMIT_COUNT_CACHED, true, {1000, 200, 1}},
        {"a rule that never counts", LIMIT_NEVER_COUNT, false, {0, 0, 0}},
    };
    LimitUsage usage;
    usage.bytes_in = 1000;
    usage.request_length = 200;
    for (const Case& c : cases) {
        Limit rule = request_rule(10, 0);
        // A limit of 0 keeps no counter, so both quotas need some non-zero value. The size does
        // not cap the count: 1000 bytes are recorded against a quota of 1.
        rule.download_quota = 1;
        rule.upload_quota = 1;
        rule.flags = c.flags;
        usage.from_cache = c.from_cache;
        // Counting is skipped (with no write lock) exactly when it would change nothing.
        bool counts = limit_counts(rule, usage);
        limit_count(rule, usage);
        // The sum is taken before the comparison, so the prediction made ahead of limit_count must
        // be true exactly when some counter has moved from zero.
        EXPECT_EQ(counts, rule.counters.downloaded + rule.counters.uploaded + rule.counters.requests > 0) << c.what;
        EXPECT_EQ(rule.counters.downloaded, c.expected.downloaded) << c.what;
        EXPECT_EQ(rule.counters.uploaded, c.expected.uploaded) << c.what;
        EXPECT_EQ(rule.counters.requests, c.expected.requests) << c.what;
    }
    // A limit of 0 is none, so nothing is kept for it.
    Limit plain;
    plain.enabled = 1;
    EXPECT_FALSE(limit_counts(plain, usage));
    limit_count(plain, usage);
    EXPECT_EQ(plain.counters.downloaded + plain.counters.uploaded + plain.counters.requests, 0u);
}

// At 8:59 the window has not opened yet, but the time is outside it all the same, so counters left
// from before are cleared just as at 18:00.
TEST(LimitReset, CountersRestartOnlyOnceTheWindowHasEnded) {
    struct Case {
        int hour, minute;
        bool cleared;
    } cases[] = {{9, 0, false}, {17, 59, false}, {18, 0, true}, {8, 59, true}};
    for (const Case& c : cases) {
        // A new rule per row, because a reset clears the counter that the next row expects to find
        // at 2.
        Limit rule = hours(request_rule(3, 2), 9, 17);
        EXPECT_EQ(limit_reset_if_over(rule, at(c.hour, c.minute)), c.cleared) << c.hour << ":" << c.minute;
        EXPECT_EQ(rule.counters.requests, c.cleared ? 0u : 2u);
    }
    Limit always = request_rule(3, 2);  // no time part: always current
    EXPECT_FALSE(limit_reset_if_over(always, at(3, 0)));
    // The hour 20:00 is past the window's end, so being disabled is the one reason this rule is
    // left alone.
    Limit disabled = hours(request_rule(3, 2), 9, 17);
    disabled.enabled = 0;
    EXPECT_FALSE(limit_reset_if_over(disabled, at(20, 0)));
}
