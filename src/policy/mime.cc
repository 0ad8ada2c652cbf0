// The MIME filter's section: its rule lists, the block of a response by its
// type, and the diagnostic page of the "mime" URL command.
#include "mime.h"
#include "connection.h"
#include "field_display.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "templates.h"
#include <shared_mutex>

// Builds allow and deny rules from the section's entries and uses them to pass or block a
// response. update() rebuilds both lists; check() collects the request's facts and hands them with
// the lists to mime_decide. check_and_block() and check_show() both go through check(), one to
// send the block page and fill the log entry, the other to display the deciding rule. Both take
// the shared lock before check() and keep it while they use the rule, because the returned pointer
// leads into vectors that update() clears.
MimeSection* mime_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {MimeSection::ENABLED, "enabled", FIELD_BOOL},
    {MimeSection::POLICY, "policy", FIELD_STRING_SELECT_ONE},
    {MimeSection::TEMPLATE, "template", FIELD_STRING},
};

// The first column is the index by which the Mime constructor reads an entry's value, and the type
// decides which member it reads: int_value for a flag, text for a string, string_list for a list.
// A changed type here needs the same change there.
const FieldSpec rule_fields[] = {
    {MIME_ENABLED, "enabled", FIELD_BOOL},
    {MIME_COMMENT, "comment", FIELD_STRING},
    {MIME_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {MIME_PROFILES, "profiles", FIELD_STRING_LIST},
    {MIME_HOST, "host", FIELD_STRING},
    {MIME_PATH, "path", FIELD_STRING},
    {MIME_TYPE, "mime_type", FIELD_STRING},
    {MIME_TEMPLATE, "template", FIELD_STRING},
};

// The constructor and update() must use the same element names, or the rules would be looked up
// under a name that was never laid out.
const char* const ALLOW_ELEMENT = "allow";
const char* const DENY_ELEMENT = "deny";
const char* const GLOBAL_POLICY = "Global Policy";

const char* text_or(const char* text, const char* otherwise) { return text ? text : otherwise; }

// Copies no text or list: the facts borrow the connection's own pointers and must not outlive
// them. Without a request or response header the matching texts stay null.
MimeFacts facts_of(CONNECTION_T* connection) {
    MimeFacts facts;
    facts.ldap_profiles = &connection->ldap_profiles;
    facts.profiles = &connection->profiles;
    if (connection->header) {
        facts.host = connection->header->host;
        facts.path = connection->header->path;
    }
    if (connection->rheader) facts.content_type = connection->rheader->content_type;
    return facts;
}

// Each rule keeps the address of its item, so the list has to be rebuilt whenever the subsection's
// items change. A missing subsection gives an empty list.
void rules_build(std::vector<Mime>& rules, Subsection* subsection) {
    rules.clear();
    if (!subsection) return;
    for (const Item& item : subsection->items) rules.emplace_back(item);
}

void block_record(CONNECTION_T* connection, const char* type) {
    LogEntry& log = connection->log_entry;
    log.filter_reason = text_or(type, "(none)");
    log.filter_name = "mime-filter";
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 403;
}

}  // namespace

MimeSection::MimeSection() : Section("mime-filtering", 0) {
    layout_check(global_fields);
    layout_check(ALLOW_ELEMENT, rule_fields);
    layout_check(DENY_ELEMENT, rule_fields);
    // These pointers let check() read the current global values without a copy in update(); the
    // elements of fields must therefore stay where they are for the section's lifetime.
    filter_enabled = &fields[ENABLED].int_value;
    policy = &fields[POLICY].int_value;
    default_template = &fields[TEMPLATE].text;
    global_policy.enabled = 1;
}

void MimeSection::update() {
    rules_build(allow, subsection_get(ALLOW_ELEMENT));
    rules_build(deny, subsection_get(DENY_ELEMENT));
}

const Mime* MimeSection::check(CONNECTION_T* connection) {
    // Null means "passes" to the callers, so a filter that is off and a request with the bypass
    // bit end like a response no rule blocks.
    if (!connection || !*filter_enabled || (connection->bypass & BYPASS_MIME_FILTER)) return nullptr;
    return mime_decide(*policy, allow, deny, global_policy, facts_of(connection));
}

std::string MimeSection::template_of(const Mime& rule) const {
    if (!rule.template_name.empty()) return rule.template_name;
    if (!default_template->empty()) return *default_template;
    return "blocked";
}

bool MimeSection::check_and_block(CONNECTION_T* connection) {
    // Held until the return, the sending of the page included, since template_of reads both the
    // rule and the section's default; a thread that wants the lock exclusively waits that long.
    std::shared_lock<Section> guard(*this);
    const Mime* rule = check(connection);
    if (!rule) return true;
    HEADER* request = connection->header;
    const char* type = connection->rheader ? connection->rheader->content_type : nullptr;
    const char* host = request ? text_or(request->host, "") : "";
    const char* path = request ? text_or(request->path, "") : "";
    putlog(LOG_MIMEFILTER, "blocked: mime-type %s from %s%s", text_or(type, "(none)"), host, path);
    VARIABLES& variables = connection->variables;
    variables.erase("FILTER");
    variables.erase("REASON");
    variables.erase("MIME");
    variables["FILTER"] = "MiMe Filter";
    variables["MIME"] = text_or(type, "(UNKNOWN)");
    variables["REASON"] = text_or(type, "(none)");
    putlog(LOG_MIMEFILTER, "blocked: [IP: %s] %s", text_or(connection->client_ip, "-"), text_or(type, "(none)"));
    if (template_section) template_section->send(template_of(*rule).c_str(), connection, 200);
    block_record(connection, type);
    return false;
}

void MimeSection::check_show(CONNECTION_T* connection) {
    if (!connection) return;
    std::shared_lock<Section> guard(*this);
    HEADER* request = connection->header;
    // The client chose these texts; escaped, they cannot script the page.
    std::string host = html_text(request ? text_or(request->host, "") : "", 0);
    std::string path = html_text(request ? text_or(request->path, "") : "", 0);
    Filebuf page;
    page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page.Addf("<html><head><title>MIME filter match for %s%s</title></head>", host.c_str(), path.c_str());
    page.Addf("<body>\n");
    interface_stylesheet(connection, &page);
    page.Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\"><tr><td align=\"center\">\n");
    page.Addf("<table class=\"dialog\">\n");
    page.Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">MIME filter match for %s%s</td></tr>\n",
              host.c_str(), path.c_str());
    const Mime* rule = check(connection);
    // Three outcomes: a rule with an entry displays that entry, the policy's own rule has no item
    // and is shown by name, and null shows "None", also when the filter is off or bypassed.
    if (rule && rule->item) rule->item->display(&page, 0);
    else page.Addf("<tr><td align=\"center\" colspan=\"2\">%s</td></tr>\n", rule ? GLOBAL_POLICY : "None");
    page.Addf("</table></td></tr> </table></body></html>\n");
    interface_send_response(connection, &page);
}
