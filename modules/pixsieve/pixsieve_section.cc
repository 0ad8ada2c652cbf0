// The plug-in's entry, its section and rules, and its registrations.
#include "connection.h"
#include "header.h"
#include "hooks.h"
#include "log.h"
#include "pixsieve.h"
#include "processors.h"
#include <cmath>
#include <shared_mutex>
#include <strings.h>

// Connects the section to the host's events and answers which rule decides a request.
// pixsieve_load creates the section, whose constructor registers the response callbacks; the
// configure hook later starts the engine. update rebuilds the rules from configuration, and
// request handlers read them under a shared lock, taking copies so that rule_choice's lock is gone
// before an image is scored. find is the common path to a rule and takes no lock itself.
PixsieveSection* pixsieve_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {PixsieveSection::ENABLED, "enabled", FIELD_BOOL},
    {PixsieveSection::ENGINE_DIR, "engine_dir", FIELD_STRING},
    {PixsieveSection::TEMPLATE, "template", FIELD_STRING},
};

const FieldSpec rule_fields[] = {
    {PIXSIEVE_ENABLED, "enabled", FIELD_BOOL},          {PIXSIEVE_COMMENT, "comment", FIELD_STRING},
    {PIXSIEVE_PROFILES, "profiles", FIELD_STRING_LIST}, {PIXSIEVE_THRESHOLD, "threshold", FIELD_DOUBLE},
    {PIXSIEVE_TEMPLATE, "template", FIELD_STRING},
};

const char* const RULE_ELEMENT = "rule";

}  // namespace

PixsieveSection::PixsieveSection() : Section("pixsieve", 0) {
    layout_check(global_fields);
    layout_check(RULE_ELEMENT, rule_fields);
    // Pointers into fields, so each read sees the value as it stands then; they require that
    // fields is not reallocated afterwards.
    filter_enabled = &fields[ENABLED].int_value;
    engine_dir = &fields[ENGINE_DIR].text;
    block_template = &fields[TEMPLATE].text;
    processors.Add(pixsieve_respcheck, respcheck);
    processors.Add(pixsieve_buffcheck, buffcheck);
    hooks.Add(pixsieve_prerespmod, prerespmod);
}

void PixsieveSection::update() {
    // Clearing invalidates every Pixsieve pointer handed out earlier, so no such pointer may be
    // kept past the lock.
    rules.clear();
    for (const Item& item : subsection_get(RULE_ELEMENT)->items) {
        rules.emplace_back(item.fields);
        const Pixsieve& rule = rules.back();
        // Such a rule still decides for its requests but blocks nothing.
        if (std::isnan(rule.threshold))
            putlog(LOG_ERROR | LOG_MODULE, "pixsieve: rule %d (%s): threshold is not a number, the rule blocks nothing",
                   int(rules.size()), rule.comment.c_str());
    }
}

// The caller must hold the section's lock while it uses the returned rule. Nothing matches until
// engine_ready is set.
const Pixsieve* PixsieveSection::find(CONNECTION_T* connection) const {
    if (!*filter_enabled || !engine_ready || !connection) return nullptr;
    return pixsieve_rule_find(rules, connection->profiles);
}

bool PixsieveSection::check_match(CONNECTION_T* connection) {
    std::shared_lock<Section> guard(*this);
    return find(connection) != nullptr;
}

bool PixsieveSection::is_enabled() {
    std::shared_lock<Section> guard(*this);
    return *filter_enabled != 0;
}

// template_name may be null, as show_score passes it. On false both outputs are left as they were.
bool PixsieveSection::rule_choice(CONNECTION_T* connection, double& threshold, std::string* template_name) {
    std::shared_lock<Section> guard(*this);
    const Pixsieve* rule = find(connection);
    if (!rule) return false;
    threshold = rule->threshold;
    // A copy: an edit may replace the rule's text once the lock is released.
    if (template_name) *template_name = pixsieve_template_of(*rule, *block_template);
    return true;
}

bool pixsieve_is_image(CONNECTION_T* connection) {
    const HEADER* response = connection ? connection->rheader : nullptr;
    if (!response) return false;
    const char* type = response->content_type_base ? response->content_type_base : response->content_type;
    // The six characters include the slash: IMAGE/PNG passes, imagery/x does not.
    return type && strncasecmp(type, "image/", 6) == 0;
}

// Only the rule is consulted here, not the content type; that test comes in check_and_block.
int pixsieve_buffcheck(CONNECTION_T* connection, Filebuf*) {
    return pixsieve_section && pixsieve_section->check_match(connection) ? 1 : 0;
}

int pixsieve_respcheck(CONNECTION_T* connection, Filebuf* body) {
    if (!pixsieve_section || !pixsieve_section->is_enabled()) return 0;
    return pixsieve_section->check_and_block(connection, body) ? 1 : 0;
}

int pixsieve_initialize(void*, void*) {
    if (!pixsieve_section) return 0;
    pixsieve_section->initialize_engine();
    pixsieve_section->initialize_array();
    return 0;
}

// C linkage keeps the symbol unmangled, so that it can be looked up by its plain name.
extern "C" char pixsieve_load() {
    putlog(LOG_MODULE, "pixsieve: initializing");
    pixsieve_section = new PixsieveSection();
    hooks.Add(pixsieve_initialize, configure);
    return 1;
}
