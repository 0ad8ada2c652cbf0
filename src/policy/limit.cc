// The "limits" section: the check that refuses or limits a request, the
// counting of finished requests and the reset of ended windows.
#include "limit.h"
#include "connection.h"
#include "interface_test.h"
#include "log.h"
#include "socket.h"
#include "templates.h"
#include "timeutil.h"
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

LimitSection* limit_section = nullptr;

namespace {

const FieldSpec limit_globals[] = {
    {0, "enabled", FIELD_BOOL},
};

const FieldSpec limit_fields[] = {
    {LIMIT_ENABLED, "enabled", FIELD_BOOL},
    {LIMIT_COMMENT, "comment", FIELD_STRING},
    {LIMIT_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {LIMIT_PROFILES, "profiles", FIELD_STRING_LIST},
    {LIMIT_ACTION, "action", FIELD_STRING_SELECT_ONE},
    {LIMIT_TEMPLATE, "template", FIELD_STRING},
    {LIMIT_MONTH, "month", FIELD_INT_RANGE},
    {LIMIT_DAY_OF_MONTH, "day_of_month", FIELD_INT_RANGE},
    {LIMIT_WEEKDAY, "weekday", FIELD_INT_RANGE},
    {LIMIT_HOUR, "hour", FIELD_INT_RANGE},
    {LIMIT_MINUTE, "minute", FIELD_INT_RANGE},
    {LIMIT_DOWNLOAD_QUOTA, "download_quota", FIELD_LONG_FILE_SIZE},
    {LIMIT_UPLOAD_QUOTA, "upload_quota", FIELD_LONG_FILE_SIZE},
    {LIMIT_MAX_REQUESTS, "max_requests", FIELD_UINT},
    {LIMIT_TRANSFER_RATE, "transfer_rate", FIELD_LONG_FILE_SIZE, field_bounds(0, 4294967295LL)},
    {LIMIT_RECURRING, "recurring", FIELD_BOOL},
    {LIMIT_FLAGS, "limit_flags", FIELD_STRING_SELECT_MANY},
};

const char* const LIMIT_ELEMENT = "limit";

time_t system_now() { return time(nullptr); }
time_t (*clock_now)() = system_now;

struct tm local_now() { return local_time(clock_now()); }

LimitFacts facts_of(const CONNECTION_T* connection, const struct tm& now) {
    LimitFacts facts;
    facts.ldap_profiles = &connection->ldap_profiles;
    facts.profiles = &connection->profiles;
    facts.now = now;
    return facts;
}

std::string decimal(uint64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

// The connection keeps allowances as signed values, -1 for none; an
// allowance too large for them is as good as none.
int64_t connection_allowance(uint64_t allowance) { return allowance > uint64_t(INT64_MAX) ? -1 : int64_t(allowance); }

void block_send(CONNECTION_T* connection, const Limit& rule, LimitRefusal refusal) {
    bool time_block = refusal == LimitRefusal::TIME;
    const char* reason = time_block ? "Time Limits" : "Max Requests";
    if (time_block) putlog(LOG_LIMITS, "blocked: time limit restrictions");
    VARIABLES& variables = connection->variables;
    variables.erase("FILTER");
    variables.erase("REASON");
    variables["FILTER"] = "User Limits";
    variables["REASON"] = reason;
    variables["LIMIT_TYPE"] = reason;
    LogEntry& log = connection->log_entry;
    log.filter_name = "limit-section";
    log.filter_reason = time_block ? "time limit restrictions" : "max-requests restrictions";
    const char* page = !rule.template_name.empty() ? rule.template_name.c_str()
                       : time_block                ? "blocked"
                                                   : "maxrequests";
    if (template_section) template_section->send(page, connection, 200);
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 403;
}

// The rate towards the client: the rule's shared limiter, or one of the
// client socket's own.
void rate_attach(CONNECTION_T* connection, const Limit& rule, unsigned rate) {
    if (!connection->client) return;
    if (LimitGroup* shared = rule.shared_rate.get()) {
        connection->client->SetRate(nullptr, shared);
        return;
    }
    LimitGroup* own = new LimitGroup(rate);
    connection->client->SetRate(nullptr, own);
    limitgroup_release(own);  // the socket holds the only reference now
}

void decision_apply(CONNECTION_T* connection, const std::vector<Limit>& rules, const LimitDecision& decision) {
    if (decision.download_set) {
        connection->variables["DOWNLOADLIMIT"] = decimal(decision.download_quota);
        connection->transfer_allowance = connection_allowance(decision.download_allowance);
    }
    if (decision.upload_set) {
        connection->variables["UPLOADLIMIT"] = decimal(decision.upload_quota);
        connection->upload_limit = connection_allowance(decision.upload_allowance);
    }
    if (decision.limit_cached) connection->flags |= CONN_LIMIT_CACHED;
    if (decision.rate != 0) rate_attach(connection, rules[decision.rate_rule], decision.rate);
    if (!decision.applied) return;
    putlog(LOG_DEBUG | LOG_LIMITS, "transfer download limit: %" PRIu64, uint64_t(connection->transfer_allowance));
    putlog(LOG_DEBUG | LOG_LIMITS, "transfer upload limit: %" PRIu64, uint64_t(connection->upload_limit));
    if (decision.rate != 0) putlog(LOG_DEBUG | LOG_LIMITS, "transfer download rate: %u", decision.rate);
}

}  // namespace

LimitSection::LimitSection() : Section("limits", 0) {
    layout_check(limit_globals);
    layout_check(LIMIT_ELEMENT, limit_fields);
    enabled = &fields[0].int_value;
}

void LimitSection::update() {
    rules.clear();
    for (const Item& item : subsection_get(LIMIT_ELEMENT)->items) rules.emplace_back(item.fields);
}

bool LimitSection::skipped(const CONNECTION_T* connection) const {
    return (connection->bypass & BYPASS_LIMITS) || !*enabled;
}

bool LimitSection::check_and_block(CONNECTION_T* connection) {
    // Requests for the web interface are never limited or counted.
    if (connection_for_interface(connection)) return false;
    std::shared_lock<Section> guard(*this);
    connection->transfer_allowance = -1;
    connection->upload_limit = -1;
    // A rate left by an earlier check or request must not outlive it.
    if (connection->client) connection->client->SetRate(nullptr, nullptr);
    struct tm now = local_now();
    if (skipped(connection)) return false;
    LimitDecision decision = limit_decide(rules, facts_of(connection, now));
    if (decision.refusal != LimitRefusal::NONE) {
        block_send(connection, rules[decision.refusing_rule], decision.refusal);
        return true;
    }
    decision_apply(connection, rules, decision);
    return false;
}

void LimitSection::update(CONNECTION_T* connection) {
    // A connection that ends without a request (a probe, the end of a
    // keep-alive wait) still leaves a record, but it asked for nothing.
    if (!connection->header || connection_for_interface(connection)) return;
    struct tm now = local_now();
    LimitUsage usage;
    usage.bytes_in = connection->bytes_in;
    usage.request_length = connection->request_length;
    usage.from_cache = connection->cachemap && !(connection->flags & CONN_STORING);
    LimitFacts facts = facts_of(connection, now);
    {
        // Every request ends here: a request that no rule counts must not
        // queue the others behind the section's write lock.
        std::shared_lock<Section> shared(*this);
        if (skipped(connection)) return;
        bool counted = false;
        for (const Limit& rule : rules)
            if (limit_applies(rule, facts) && limit_counts(rule, usage)) counted = true;
        if (!counted) return;
    }
    std::unique_lock<Section> guard(*this);
    if (skipped(connection)) return;
    for (Limit& rule : rules)
        if (limit_applies(rule, facts)) limit_count(rule, usage);
}

void LimitSection::reset() {
    struct tm now = local_now();
    std::unique_lock<Section> guard(*this);
    if (!*enabled) return;
    // Logged, since a reset is otherwise seen only in what later requests may do.
    for (size_t k = 0; k < rules.size(); k++)
        if (limit_reset_if_over(rules[k], now))
            putlog(LOG_LIMITS, "limit rule %zu: window over, counters reset", k + 1);
}

std::vector<Limit> LimitSection::rules_get() {
    std::shared_lock<Section> guard(*this);
    return rules;
}

void limits_reset(void*) {
    if (limit_section) limit_section->reset();
}

void limits_clock_set(time_t (*now)()) { clock_now = now ? now : system_now; }
