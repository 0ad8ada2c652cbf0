// The installation key as the directory rules use it, and the recovery of
// their stored bind passwords.
#include "ldap_key.h"
#include "installation_key.h"
#include "ldap_rule.h"
#include "secret_obscuring.h"
#include <algorithm>
#include <vector>

bool ldap_key_load(std::string& key) { return installation_key_read(key); }

std::string ldap_password_recover(const std::string& stored, const std::string& key) {
    if (key.empty()) return "";
    // The stored text counts to its first zero byte.
    const std::string text = stored.c_str();
    if (text.empty()) return "";
    std::vector<unsigned char> key_bytes = obscuring_key(key);
    std::vector<unsigned char> out(OBSCURING_SECRET_BUFFER + 1, 0);
    int length = quorvanel_deprivatise(reinterpret_cast<const unsigned char*>(text.data()), key_bytes.data(),
                                       OBSCURING_IV, out.data(), (int)text.size());
    std::string clear;
    // The routine's output is read as text: up to its first zero byte.
    if (length >= 1) clear = std::string(reinterpret_cast<const char*>(out.data()));
    if (clear.size() > LDAP_PASSWORD_MAX) clear.resize(LDAP_PASSWORD_MAX);
    std::fill(out.begin(), out.end(), 0);
    std::fill(key_bytes.begin(), key_bytes.end(), 0);
    return clear;
}
