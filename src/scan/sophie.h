// The "sophie" section: rules, buffering decision and the scan of a buffered
// body by the Sophie daemon, over a local socket (it reads a temporary file)
// or over TCP (it is sent the file's content).
#ifndef QUORVANEL_SOPHIE_H
#define QUORVANEL_SOPHIE_H
#include "scan_frame.h"
#include "section.h"
#include "stringlist.h"
#include <string>
#include <vector>

class Item;

class Sophie {
public:
    int enabled;
    std::string comment;
    StringList profiles;
    std::string template_name;

    explicit Sophie(const Item& item);
    ScanRuleMatch match() const { return {enabled, false, nullptr, &profiles}; }
};

// Where the daemon is: a non-empty socket_path as it stands (port 0), else
// host and port. A path beginning with a slash is a local socket.
struct SophieAddress {
    std::string address;
    int port = 0;
    bool local() const { return !address.empty() && address[0] == '/'; }
};
SophieAddress sophie_address(const std::string& socket_path, const std::string& host, int port);

class SophieSection : public Section {
public:
    enum Global { ENABLED, SOCKET_PATH, HOST, PORT, TEMPLATE };
    enum RuleField { RULE_ENABLED, RULE_COMMENT, RULE_PROFILES, RULE_TEMPLATE };

    const int* enabled;
    const std::string* socket_path;
    const std::string* host;
    const int* port;
    const std::string* template_name;

    SophieSection();
    ~SophieSection() override;
    void update() override;

    const Sophie* find(CONNECTION_T* connection) const;
    int check_match(CONNECTION_T* connection) const;
    int check_and_block(CONNECTION_T* connection, Filebuf* body) const;

private:
    std::vector<Sophie> rules;  // guarded by the section lock
};

int sophie_respcheck(CONNECTION_T* connection, Filebuf* body);
int sophie_buffcheck(CONNECTION_T* connection, Filebuf* body);

extern SophieSection* sophie_section;

#endif
