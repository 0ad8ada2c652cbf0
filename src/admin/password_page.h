// The "/password" page: an administrator's tool that turns a password into
// the stored form that a directory rule's bind_password holds, under an
// installation key entered on the page (this proxy's, or a slave's for the
// passwords that slave will read).
#ifndef QUORVANEL_PASSWORD_PAGE_H
#define QUORVANEL_PASSWORD_PAGE_H
#include <string>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// What the page answers to its three arguments.
enum class PasswordPageStep {
    FORM,            // an argument is empty, or the request is not a POST
    KEY_CHARACTERS,  // the key holds something other than letters, digits, '_'
    MISMATCH,        // password and confirmation differ
    TOO_LONG,        // a longer password makes a stored form nothing reads back
    FAILED,          // the obscuring refused
    STORED,          // `stored` holds the stored form
};

struct PasswordPageAnswer {
    PasswordPageStep step;
    std::string stored;
};

// The decision over the posted key ("active"), password ("scode") and its
// confirmation ("scode1"). Arguments reach it only from a POST body, so no
// link, bookmark or log of URLs carries the key and password.
PasswordPageAnswer password_page_answer(bool posted, const std::string& key, const std::string& password,
                                        const std::string& confirmation);

void interface_page_password(Filebuf* page, CGIMap& form, CONNECTION_T* connection);

#endif
