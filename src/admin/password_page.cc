// "/password": the form, then the checks of the posted key and password in
// order, then the stored form in a list row. The page writes no log line
// and never writes the key or the password back.
#include "password_page.h"
#include "cgimap.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "installation_key.h"
#include "interface_html.h"
#include "secret_obscuring.h"
#include <strings.h>
#include <vector>

namespace {

// Decides first and writes afterwards: password_page_answer() turns the posted texts into a step
// and, on success, the stored form, without touching the page. interface_page_password() then
// writes the common heading and either the empty form or the answer for that step. The checks run
// in a fixed order and the first that fails decides, so the obscuring only sees a key and password
// that passed them all.
const char TRY_AGAIN[] = "<BR><a href=\"/password\">Click here to try again.</a>\n";

// A missing connection, header or method counts as not posted, which leads to the form. The method
// is compared without regard to case.
bool request_posted(const CONNECTION_T* connection) {
    const HEADER* request = connection ? connection->header : nullptr;
    return request && request->method && strcasecmp(request->method, "POST") == 0;
}

// Opens the outer table and the dialog table that the form or the answer continues, so it must be
// written first.
void page_head(Filebuf* page) {
    page->Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\"><tr><td align=\"center\">\n");
    page->Addf("<table class=\"bigdialog\">\n");
    page->Addf("<tr class=\"dialoghead\"><td colspan=\"2\">Generate Encrypted Password</td></tr>\n");
    page->Addf("<tr class=\"entryfieldeven\"><td colspan=\"2\">");
    page->Addf(
        "Sections such as LDAP need sensitive passwords, like the password of the account the proxy binds as. "
        "This page turns such a password into an encrypted form for the configuration, so that the "
        "configuration files do not reveal it. The proxy turns the encrypted form back into the password with "
        "its installation key. For the proxies of a master and slave cluster, make each password with the "
        "installation key of the proxy that will use it.");
    page->Addf("</td></tr>\n");
}

// The input names "active", "scode" and "scode1" are the ones interface_page_password() reads, and
// the method must stay POST, since other requests only get the form again. The fields start empty
// on each visit, so nothing typed earlier comes back.
void page_form(Filebuf* page) {
    page->Addf("<form action=\"password\" method=\"POST\">\n");
    page->Addf(
        "<tr> <td colspan=\"2\" class=\"entryfieldodd\"><b>Installation Key</b><br>Enter the installation key of "
        "the proxy that will read this password: the content of the file named by its <B>-y</B> option.</td> "
        "</tr>\n");
    page->Addf(
        "<tr><td>Installation Key: </td><td><input type=\"text\" name=\"active\" value=\"\" size=\"80\" "
        "autocomplete=\"off\"></td></tr>\n");
    page->Addf(
        "<tr> <td colspan=\"2\" class=\"entryfieldodd\"><b>Password</b><br>Please use only <B>Alpahnumeric "
        "Characters</B></td> </tr>");
    page->Addf(
        "<tr><td>Password To Encrypt: </td><td><input type=\"password\" name=\"scode\" value=\"\" size=\"80\">\n");
    page->Addf(
        "<tr> <td colspan=\"2\" class=\"entryfieldodd\"><b>Please be sure that you are entering here the same "
        "password, that you have entered above.</b></td> </tr>");
    page->Addf(
        "<tr><td>Re-enter the Password: </td><td><input type=\"password\" name=\"scode1\" value=\"\" size=\"80\">\n");
    page->Addf(
        "<tr><td><br></td></tr> <tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
        "value=\"Submit\"></td></tr>\n");
    page->Addf("</form></table>\n");
    page->Addf("</td></tr></table>\n");
}

// Each case returns on its own. A step added to the enum without a case here would write only the
// two opening rows. FORM has nothing to write, because the caller sends it to page_form().
void page_answer(Filebuf* page, const PasswordPageAnswer& answer) {
    page->Addf("<table class=\"bigdialog\">\n");
    page->Addf("<tr><td align=\"center\">\n");
    switch (answer.step) {
    case PasswordPageStep::KEY_CHARACTERS:
        page->Addf("Please use only <font><B>Alphanumeric Characters.</b></font>\n%s", TRY_AGAIN);
        return;
    case PasswordPageStep::MISMATCH:
        page->Addf(
            "The Entered <font><B>\"Password\"</b></font> and the <font><B>\"Confirm Password\"</b></font> fields do "
            "not match or, are empty.%s",
            TRY_AGAIN);
        return;
    case PasswordPageStep::TOO_LONG:
        // The limit is printed from the same constant the check uses, so the message follows a
        // change of it.
        page->Addf("The password is longer than <B>%d bytes</B>, more than the proxy reads back.%s",
                   OBSCURING_SECRET_MAX, TRY_AGAIN);
        return;
    case PasswordPageStep::FAILED: page->Addf("The password could not be encrypted.%s", TRY_AGAIN); return;
    case PasswordPageStep::STORED:
        page->Addf("<table class=\"bigdialog\">\n");
        page->Addf("<tr><td align=\"center\">\n");
        page->Addf("<tr class=\"%s\"><td align=\"center\" width=\"25%%\">%s</td></tr>\n", "listeven",
                   interface_html(answer.stored).c_str());
        page->Addf("</table></td></tr>\n");
        return;
    case PasswordPageStep::FORM: return;
    }
}

}  // namespace

PasswordPageAnswer password_page_answer(bool posted, const std::string& key, const std::string& password,
                                        const std::string& confirmation) {
    // One empty field is enough to give the plain form with no error text, even when the other two
    // were filled in.
    if (!posted || key.empty() || password.empty() || confirmation.empty()) return {PasswordPageStep::FORM, ""};
    // Tests the whole key as entered, including any part that is cut off further down.
    if (!installation_key_characters(key)) return {PasswordPageStep::KEY_CHARACTERS, ""};
    if (password != confirmation) return {PasswordPageStep::MISMATCH, ""};
    // Counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice. A
    // password of exactly the limit passes. The bound also keeps the size within an int for the
    // cast in the call below.
    if (password.size() > (size_t)OBSCURING_SECRET_MAX) return {PasswordPageStep::TOO_LONG, ""};
    // Only the first INSTALLATION_KEY_MAX characters take part: two longer keys that agree up to
    // there give the same key bytes.
    std::vector<unsigned char> key_bytes = obscuring_key(key.substr(0, INSTALLATION_KEY_MAX));
    std::vector<unsigned char> out(OBSCURING_STORED_BUFFER, 0);
    int codes = quorvanel_privatise(reinterpret_cast<const unsigned char*>(password.data()), key_bytes.data(),
                                    OBSCURING_IV, out.data(), (int)password.size());
    // Zero codes is treated as a failure just like a negative result, so STORED never comes with
    // an empty text.
    if (codes < 1) return {PasswordPageStep::FAILED, ""};
    // Each code takes two characters in the buffer, so 16 codes give a text of 32. The length
    // comes from the count, not from a closing zero byte.
    return {PasswordPageStep::STORED, std::string(out.begin(), out.begin() + 2 * codes)};
}

void interface_page_password(Filebuf* page, CGIMap& form, CONNECTION_T* connection) {
    // Key, password and confirmation are all strings, so the compiler would not notice a swapped
    // order; keep it as password_page_answer() declares it.
    PasswordPageAnswer answer =
        password_page_answer(request_posted(connection), interface_form_text(form, "active"),
                             interface_form_text(form, "scode"), interface_form_text(form, "scode1"));
    page_head(page);
    if (answer.step == PasswordPageStep::FORM) page_form(page);
    else page_answer(page, answer);
}
