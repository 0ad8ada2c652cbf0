// The web interface's start-up secret and what is made from it: the login
// cookie (a MAC over user, expiry and password) and the form token that every
// changing form and link carries. Nothing is stored per login: a restart, or
// another proxy of a synchronised group, has another secret, and its pages ask
// for the login again.
#ifndef QUORVANEL_INTERFACE_SECRET_H
#define QUORVANEL_INTERFACE_SECRET_H
#include <ctime>
#include <string>

// How long a login lasts, from the moment the credentials were posted.
constexpr time_t INTERFACE_LOGIN_LIFETIME = 12 * 3600;

// Draws the secret from the system's random source; once, at start-up, before
// the first connection. A failure is fatal: without it no form could be
// trusted.
void interface_secret_init();
// The secret (interface_secret_init() runs first when it has not yet).
const std::string& interface_secret();

// HMAC-SHA256 of `data` under `key`, as lower-case hex.
std::string interface_mac(const std::string& key, const std::string& data);
// Equal texts, compared in time that does not depend on where they differ.
bool interface_same(const std::string& a, const std::string& b);

// The login cookie's value: "<expiry>.<mac>" with the mac over user, expiry
// and password under `secret`.
std::string interface_login_value(const std::string& secret, const std::string& user, const std::string& password,
                                  time_t expiry);
// Whether `value` is a login value for these credentials that has not expired
// at `now`; its expiry in `expiry` when it is.
bool interface_login_value_valid(const std::string& secret, const std::string& user, const std::string& password,
                                 const std::string& value, time_t now, time_t* expiry);

// The form token: bound to `secret` and to the login value the browser
// presents (empty when the access rule asks for no login).
std::string interface_form_token(const std::string& secret, const std::string& login_value);

#endif
