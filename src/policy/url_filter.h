// The "url-filtering" section: allow and deny rules on a request's host,
// path and resolved address, the block at stage reqcheck, and the page of
// the URL command "filter" that names the deciding rule instead.
#ifndef QUORVANEL_URL_FILTER_H
#define QUORVANEL_URL_FILTER_H
#include "section.h"
#include "url_filter_rule.h"
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

class FilterSection : public Section {
public:
    enum Global { ENABLED, POLICY, TEMPLATE };

    // Registers filter_reqcheck at stage reqcheck.
    FilterSection();
    // Rebuilds both lists; write lock held.
    void update() override;

    // 1 when the request was refused and the block page sent.
    int check_and_block(CONNECTION_T* connection);
    // Answers with the page naming the rule that decides the request.
    void check_show(CONNECTION_T* connection);

private:
    using Resolve = std::function<std::optional<std::string>(const char* host)>;
    // The refusing rule, the default rule ("Global Policy") or null; the
    // caller holds the read lock for as long as it uses the rule.
    const Filter* check(CONNECTION_T* connection, const Resolve& resolve);
    // check() under the guard's read lock, with the host's address, when a
    // rule needs it, looked up while the lock is released (a configuration
    // change must not wait for the resolver); the decision is then made
    // again from the rules as they are.
    const Filter* decide(CONNECTION_T* connection, std::shared_lock<Section>& guard);

    FilterRules allow_rules;  // first subsection, in order; guarded by the section lock
    FilterRules deny_rules;   // second subsection
    Filter default_rule;      // refuses what policy 1 finds no allow rule for
    const int* enabled;       // global fields, read in place under the lock
    const int* policy;
    const std::string* template_name;
};

extern FilterSection* filter_section;

// The processor of stage reqcheck.
int filter_reqcheck(CONNECTION_T* connection, Filebuf* unused);

#endif
