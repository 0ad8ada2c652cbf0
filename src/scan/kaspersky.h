// The "kaspersky" section: rules, buffering decision and the scan of a
// buffered body by the Kaspersky daemon, which reads a temporary file named
// over its local socket.
#ifndef QUORVANEL_KASPERSKY_H
#define QUORVANEL_KASPERSKY_H
#include "scan_frame.h"
#include "section.h"
#include "stringlist.h"
#include <string>
#include <vector>

class Item;

class Kaspersky {
public:
    int enabled;
    std::string comment;
    StringList profiles;
    std::string template_name;

    explicit Kaspersky(const Item& item);
    ScanRuleMatch match() const { return {enabled, false, nullptr, &profiles}; }
};

class KasperskySection : public Section {
public:
    enum Global { ENABLED, TEMPLATE, SOCKET_PATH };
    enum RuleField { RULE_ENABLED, RULE_COMMENT, RULE_PROFILES, RULE_TEMPLATE };

    const int* enabled;
    const std::string* template_name;
    const std::string* socket_path;

    KasperskySection();
    ~KasperskySection() override;
    void update() override;

    const Kaspersky* find(CONNECTION_T* connection) const;
    int check_match(CONNECTION_T* connection) const;
    int check_and_block(CONNECTION_T* connection, Filebuf* body) const;

private:
    std::vector<Kaspersky> rules;  // guarded by the section lock
};

int kaspersky_respcheck(CONNECTION_T* connection, Filebuf* body);
int kaspersky_buffcheck(CONNECTION_T* connection, Filebuf* body);

extern KasperskySection* kaspersky_section;

#endif
