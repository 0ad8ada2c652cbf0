// Changes through the web interface need the form token: a page elsewhere
// cannot read the interface's pages, so it cannot know the token, even where
// a browser would carry the administrator's login cookie along.
#include "interface_token.h"
#include "cgimap.h"
#include "connection.h"
#include "filebuf.h"
#include "interface_secret.h"
#include "log.h"
#include "templates.h"
#include <strings.h>

const char INTERFACE_TOKEN_ARGUMENT[] = "token";

namespace {

// A page and an argument that, when not empty, makes the request a change.
struct ChangingArgument {
    const char* page;
    const char* argument;
};

const ChangingArgument CHANGING_ARGUMENTS[] = {
    {"/config", "action"},  {"/load", "filename"}, {"/save", "filename"}, {"/cache", "delete"},
    {"/prefetch", "queue"}, {"/log", "size"},      {"/log", "clear"},
};

}  // namespace

bool interface_form_changes(const std::string& page_path, const CGIMap& form) {
    for (const ChangingArgument& changing : CHANGING_ARGUMENTS) {
        if (strcasecmp(page_path.c_str(), changing.page) != 0) continue;
        auto found = form.find(changing.argument);
        if (found != form.end() && !found->second.empty()) return true;
    }
    return false;
}

bool interface_token_valid(const CONNECTION_T* connection, const CGIMap& form) {
    auto found = form.find(INTERFACE_TOKEN_ARGUMENT);
    if (found == form.end() || connection->interface_token.empty()) return false;
    return interface_same(found->second, connection->interface_token);
}

void interface_token_input(Filebuf* page, const CONNECTION_T* connection) {
    page->Addf("<input type=\"hidden\" name=\"%s\" value=\"%s\">", INTERFACE_TOKEN_ARGUMENT,
               template_html_escape(connection->interface_token).c_str());
}

void interface_token_refusal(Filebuf* page, const CONNECTION_T* connection, const std::string& page_path) {
    putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface change without a valid form token refused (%s)",
           connection->client_ip ? connection->client_ip : "-", page_path.c_str());
    page->Addf(
        "<table class=\"bigdialog\"><tr><td class=\"dialoghead\">Nothing was changed</td></tr>\n"
        "<tr><td>This request did not carry the web interface's form token for this login, so it was refused. "
        "Open the page again from the web interface and submit it from there.</td></tr></table>\n");
}
