// The "clamav" section: its rules, the buffering decision and the scan of a
// buffered body by clamd over a pooled session connection.
#ifndef QUORVANEL_CLAMAV_H
#define QUORVANEL_CLAMAV_H
#include "scan_frame.h"
#include "section.h"
#include "stringlist.h"
#include <string>
#include <vector>

class Item;
class Socket;

// One rule, built from an entry's fields by position.
class ClamAV {
public:
    int enabled;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string template_name;

    explicit ClamAV(const Item& item);
    ScanRuleMatch match() const { return {enabled, true, &ldap_profiles, &profiles}; }
};

class ClamAVSection : public Section {
public:
    enum Global { ENABLED, CLAMD_ADDRESS, CLAMD_PORT, TEMPLATE };
    enum RuleField { RULE_ENABLED, RULE_COMMENT, RULE_LDAP_PROFILES, RULE_PROFILES, RULE_TEMPLATE };

    // Global field values, read in place under the section lock.
    const int* enabled;
    const std::string* clamd_address;
    const int* clamd_port;
    const std::string* template_name;

    ClamAVSection();
    ~ClamAVSection() override;
    void update() override;

    // The first applicable rule; the caller holds the read lock.
    const ClamAV* find(CONNECTION_T* connection) const;
    // 1 when the body must be buffered for a scan.
    int check_match(CONNECTION_T* connection) const;
    // Scans the body; 1 when a virus was found and the block page sent.
    int check_and_block(CONNECTION_T* connection, Filebuf* body) const;

private:
    std::vector<ClamAV> rules;  // guarded by the section lock
};

// Opens a clamd connection in session mode; null when the daemon cannot be
// reached within the connect timeout.
Socket* new_clam_socket(const char* address, int port, int connect_timeout = 60);

int clamav_respcheck(CONNECTION_T* connection, Filebuf* body);
int clamav_buffcheck(CONNECTION_T* connection, Filebuf* body);
int clamav_configure(void*, void*);
void clamav_pool_cleanup(void*);

// Seconds clamd has to answer a scan, and to take each piece of the body.
constexpr int CLAMAV_REPLY_WAIT = 10;

extern ClamAVSection* clamav_section;

#endif
