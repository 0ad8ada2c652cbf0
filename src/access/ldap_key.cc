// The installation key and the recovery of stored bind passwords.
#include "ldap_key.h"
#include "ldap_rule.h"

// Until the obscuring routine is built there is no key, so no stored
// password can be read.
bool ldap_key_load(std::string& key) {
    key.clear();
    return false;
}

std::string ldap_password_recover(const std::string&, const std::string&) { return ""; }
