// The installation key as the directory rules use it: loaded at every
// rebuild of the "ldap" section, and the bind passwords it turns back from
// their stored form.
#ifndef QUORVANEL_LDAP_KEY_H
#define QUORVANEL_LDAP_KEY_H
#include <string>

// Bytes of the key that the obscuring routine uses.
constexpr size_t LDAP_KEY_BYTES = 16;

// Reads the installation key into key; false, with key empty, when there is
// none.
bool ldap_key_load(std::string& key);

// The clear text that a stored password gives with the key, cut to
// LDAP_PASSWORD_MAX; empty without a key, without a stored text, or when the
// stored text cannot be read.
std::string ldap_password_recover(const std::string& stored, const std::string& key);

#endif
