// The URL filter: the section, its block with the template and access-log
// record of a refusal, and the diagnostic page of the URL command "filter".
#include "url_filter.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "interface_test.h"
#include "log.h"
#include "misc.h"
#include "net_connect.h"
#include "processors.h"
#include "subsection.h"
#include "templates.h"
#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <shared_mutex>

// Decides whether a request is refused, then either answers it with a block page or shows which
// rule decided. Both check_and_block and check_show go through decide(), which calls check() to
// gather the request's facts for filter_decide, so the diagnostic page follows the same path as
// the real refusal. The rule they get back points into the section's lists, and they keep the
// shared lock until they are done with it. Only decide() lets go of that lock, during a name
// lookup, and it discards its first result when it does.
FilterSection* filter_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {FilterSection::ENABLED, "enabled", FIELD_BOOL},
    {FilterSection::POLICY, "policy", FIELD_INT},
    {FilterSection::TEMPLATE, "template", FIELD_STRING},
};

// One layout serves both the allow and the deny entries; the Filter constructor reads an entry by
// these same positions.
const FieldSpec rule_fields[] = {
    {FILTER_ENABLED, "enabled", FIELD_BOOL},
    {FILTER_COMMENT, "comment", FIELD_STRING},
    {FILTER_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {FILTER_PROFILES, "profiles", FIELD_STRING_LIST},
    {FILTER_HOST, "host", FIELD_STRING},
    {FILTER_PATH, "path", FIELD_STRING},
    {FILTER_IP_RANGES, "ip_ranges", FIELD_IP_RANGE_LIST},
    {FILTER_TEMPLATE, "template", FIELD_STRING},
};

// These names serve both layout_check and the lookups in update(), so the layout and the lists
// cannot drift apart.
const char* const ALLOW_ELEMENT = "allow";
const char* const DENY_ELEMENT = "deny";

// Gives the address as IPv4 text, or nothing when the lookup or the formatting fails. The entry is
// freed on both outcomes, which is possible because the text has its own buffer by then.
std::optional<std::string> host_address(const char* host, int watch_fd) {
    HOSTENT* entry = net_dns(host, watch_fd);
    if (!entry) return std::nullopt;
    char text[INET_ADDRSTRLEN] = "";
    bool written = entry->address && inet_ntop(AF_INET, entry->address, text, sizeof text);
    hostent_free(entry);
    if (!written) return std::nullopt;
    return std::string(text);
}

// A missing subsection gives an empty list. Each Filter keeps a pointer to its item, so the rules
// must be rebuilt whenever the items are replaced.
FilterRules rules_build(Subsection* subsection, FilterKind kind) {
    std::vector<Filter> rules;
    if (subsection)
        for (const Item& item : subsection->items) rules.emplace_back(item, kind);
    return FilterRules(std::move(rules));
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

// Writes fixed values into the access-log entry; none of them depends on the rule that refused.
void refusal_record(CONNECTION_T* connection) {
    LogEntry& log = connection->log_entry;
    log.filter_name = "url-filter";
    log.filter_reason = "-";
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 403;
}

// The escaped text is a heap string owned by this function: it is copied, then freed. Null input
// or a null result gives an empty string.
std::string html(const char* text) {
    char* escaped = string_to_html(text_or_empty(text), 0);
    std::string result = escaped ? escaped : "";
    free(escaped);
    return result;
}

// The text goes into the page unescaped, so callers pass fixed strings or text that went through
// html().
void page_row(Filebuf& page, const char* text) {
    page.Addf("<tr><td align=\"center\" colspan=\"2\">%s</td></tr>\n", text);
}

}  // namespace

FilterSection::FilterSection() : Section("url-filtering", 0) {
    layout_check(global_fields);
    layout_check(ALLOW_ELEMENT, rule_fields);
    layout_check(DENY_ELEMENT, rule_fields);
    enabled = &fields[ENABLED].int_value;
    policy = &fields[POLICY].int_value;
    template_name = &fields[TEMPLATE].text;
    processors.Add(filter_reqcheck, reqcheck);
}

// Replacing the lists invalidates every rule pointer handed out earlier, which is why users of a
// rule keep the read lock.
void FilterSection::update() {
    allow_rules = rules_build(subsection_get(ALLOW_ELEMENT), FilterKind::ALLOW);
    deny_rules = rules_build(subsection_get(DENY_ELEMENT), FilterKind::DENY);
}

// A null header gives null, so callers that receive a rule may use the header. The facts only
// point into the connection and are used within this call.
const Filter* FilterSection::check(CONNECTION_T* connection, const Resolve& resolve) {
    if (!*enabled || (connection->bypass & BYPASS_URL_FILTER) || !connection->header) return nullptr;
    FilterFacts facts;
    facts.ldap_profiles = &connection->ldap_profiles;
    facts.profiles = &connection->profiles;
    facts.host = connection->header->host;
    facts.path = connection->header->path;
    facts.offline = (connection->flags & CONN_OFFLINE) != 0;
    facts.resolve = resolve;
    return filter_decide(allow_rules, deny_rules, *policy, default_rule, facts);
}

const Filter* FilterSection::decide(CONNECTION_T* connection, std::shared_lock<Section>& guard) {
    // A first decision without the address tells whether a rule needs it.
    bool wanted = false;
    const Filter* rule = check(connection, [&wanted](const char*) {
        wanted = true;
        return std::optional<std::string>();
    });
    // Without an address a deny rule with ranges holds and an allow rule with ranges fails, so a
    // result that asked for one is provisional: a host outside a deny rule's ranges would look
    // refused here and pass in the second check.
    if (!wanted) return rule;
    // From here the first rule pointer may dangle, as an update can replace the lists; it is not
    // used again.
    guard.unlock();
    std::optional<std::string> address = host_address(connection->header->host, connection_watch_fd(connection));
    guard.lock();
    // The stored result is given even when the lookup failed, so rules changed meanwhile cannot
    // start a second lookup under the lock.
    return check(connection, [&address](const char*) { return address; });
}

int FilterSection::check_and_block(CONNECTION_T* connection) {
    // Lives until the return, since the rule and the section's template name are read up to the
    // choice of template below.
    std::shared_lock<Section> guard(*this);
    const Filter* rule = decide(connection, guard);
    if (!rule) return 0;
    const HEADER* header = connection->header;
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", text_or_empty(connection->client_ip), text_or_empty(header->host),
           text_or_empty(header->path));
    connection->variables.erase("FILTER");
    // Removed and not set again, so the block page cannot show a reason left by an earlier step.
    connection->variables.erase("REASON");
    connection->variables["FILTER"] = "URL Filter";
    // The rule's own template wins, then the section's, then "blocked"; a rule naming none in a
    // section set to "denied" gives "denied".
    std::string chosen = !rule->template_name.empty() ? rule->template_name
                         : !template_name->empty()    ? *template_name
                                                      : std::string("blocked");
    if (template_section) template_section->send(chosen.c_str(), connection, 200);
    refusal_record(connection);
    return 1;
}

void FilterSection::check_show(CONNECTION_T* connection) {
    std::shared_lock<Section> guard(*this);
    const Filter* rule = decide(connection, guard);
    const HEADER* header = connection->header;
    // The header may be null here, as this page is also built when no rule was found. The text is
    // escaped once for both places that show it, and goes in as a %s argument, so a "%20" in the
    // path is not read as a format.
    std::string where = html(header ? header->host : nullptr) + html(header ? header->path : nullptr);
    Filebuf page;
    page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page.Addf("<html><head><title>URL filter match for %s</title></head>", where.c_str());
    page.Addf("<body>\n");
    interface_stylesheet(connection, &page);
    page.Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\"><tr><td align=\"center\">\n");
    page.Addf("<table class=\"dialog\">\n");
    page.Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">URL filter match for %s</td></tr>\n",
              where.c_str());
    // A rule without an item has no entry to display and stands for the default policy; a null
    // rule means nothing refuses the request, which includes a filter that is off or bypassed. The
    // item belongs to the section, so the lock must still be held.
    if (rule && rule->item) rule->item->display(&page, 0);
    else page_row(page, rule ? "Global Policy" : "None");
    page.Addf("</table></td></tr></table></body></html>\n");
    interface_send_response(connection, &page);
}

int filter_reqcheck(CONNECTION_T* connection, Filebuf* unused) {
    (void)unused;
    // A request for the web interface is never refused here.
    if (!filter_section || connection_for_interface(connection)) return 0;
    return filter_section->check_and_block(connection);
}
