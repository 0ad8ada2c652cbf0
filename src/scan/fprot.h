// The "fprot" section: rules, buffering decision and the scan of a buffered
// body by the F-Prot daemon on this host, asked over HTTP to scan a
// temporary file and answering with an XML report.
#ifndef QUORVANEL_FPROT_H
#define QUORVANEL_FPROT_H
#include "scan_frame.h"
#include "section.h"
#include "stringlist.h"
#include <string>
#include <vector>

class Item;

class FProt {
public:
    int enabled;
    std::string comment;
    StringList profiles;
    std::string template_name;
    int archive_depth;
    int scan_options;  // bit mask, in the order of the option texts

    explicit FProt(const Item& item);
    ScanRuleMatch match() const { return {enabled, false, nullptr, &profiles}; }
};

class FProtSection : public Section {
public:
    enum Global { ENABLED, TEMPLATE };
    enum RuleField { RULE_ENABLED, RULE_COMMENT, RULE_PROFILES, RULE_TEMPLATE, RULE_ARCHIVE_DEPTH, RULE_SCAN_OPTIONS };

    const int* enabled;
    const std::string* template_name;

    FProtSection();
    ~FProtSection() override;
    void update() override;

    const FProt* find(CONNECTION_T* connection) const;
    int check_match(CONNECTION_T* connection) const;
    int check_and_block(CONNECTION_T* connection, Filebuf* body) const;

private:
    std::vector<FProt> rules;  // guarded by the section lock
};

// The daemon's fixed ports on 127.0.0.1, tried in order.
constexpr int FPROT_FIRST_PORT = 10200;
constexpr int FPROT_PORTS = 5;

// The URL asking the daemon on `port` to scan `path` with the option text.
std::string fprot_url(int port, const std::string& path, const std::string& options);

int fprot_respcheck(CONNECTION_T* connection, Filebuf* body);
int fprot_buffcheck(CONNECTION_T* connection, Filebuf* body);

extern FProtSection* fprot_section;

#endif
