// Which web-interface requests must carry the form token, and the check of
// the token a request carries.
#include "interface_token.h"
#include "cgimap.h"
#include "connection.h"
#include "filebuf.h"
#include "log_capture.h"
#include <gtest/gtest.h>

// A parameter counts only on the page that acts on it and only with a value: "action=" or
// "filename=" changes nothing, and "action=delete" means nothing to "/stats". Showing a dialog or
// searching needs no token. The page name is matched without regard to case, as "/CONFIG" shows.
TEST(InterfaceToken, ChangesAreTheRequestsThatActOnSomething) {
    const struct {
        const char* page;
        const char* form;
        bool changes;
    } cases[] = {
        {"/config", "", false},
        {"/config", "section=general", false},
        {"/config", "section=general&subsection=rule&dialog=show&id=3", false},
        {"/config", "matchname=host&matchvalue=x", false},
        {"/config", "section=general&action=", false},
        {"/config", "section=general&action=global", true},
        {"/config", "section=general&subsection=rule&action=add", true},
        {"/config", "section=general&subsection=rule&action=delete&id=3", true},
        {"/config", "section=general&subsection=rule&action=shift&direction=up&id=3", true},
        {"/CONFIG", "action=clone", true},
        {"/load", "", false},
        {"/load", "filename=&overwrite=yes", false},
        {"/load", "filename=%2Fetc%2Fq.xml&overwrite=no", true},
        {"/save", "filename=", false},
        {"/save", "filename=%2Ftmp%2Fq.xml", true},
        {"/cache", "show=yes&pattern=x", false},
        {"/cache", "show=yes&delete=on", true},
        {"/prefetch", "queue=http%3A%2F%2Fexample.com%2F", true},
        {"/log", "pattern=x", false},
        {"/log", "size=100", true},
        {"/log", "clear=on", true},
        {"/stats", "action=delete&filename=x", false},
        {"/connections", "", false},
    };
    for (const auto& c : cases) {
        CGIMap form(c.form);
        // A parameter that makes a page act on something has to be known to this function;
        // otherwise the request counts as one that needs no token.
        EXPECT_EQ(interface_form_changes(c.page, form), c.changes) << c.page << "?" << c.form;
    }
}

// The token must match in full, including case and length. An empty expected token refuses
// everything, even "token=", so two empty texts do not count as agreement.
TEST(InterfaceToken, OnlyTheConnectionsTokenIsAccepted) {
    const struct {
        const char* expected;  // the connection's token: empty before the login is settled
        const char* form;
        bool valid;
    } cases[] = {
        {"abc123", "token=abc123", true},
        {"abc123", "token=ABC123", false},
        {"abc123", "token=abc12", false},
        {"abc123", "token=abc1234", false},
        {"abc123", "token=", false},
        {"abc123", "", false},
        {"", "token=", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        CONNECTION_T* connection = connection_new();
        // Set directly, where a real request gets its token from interface_login().
        connection->interface_token = c.expected;
        CGIMap form(c.form);
        EXPECT_EQ(interface_token_valid(connection, form), c.valid) << c.expected << " " << c.form;
        connection_free(connection);
    }
}

// The refusal is logged with the client's address and the page asked for, which tells where the
// refused change was aimed.
TEST(InterfaceToken, RefusalSaysNothingChangedAndIsLogged) {
    CONNECTION_T* connection = connection_new();
    connection->client_ip = strdup("192.0.2.7");
    connection->interface_token = "abc123";
    Filebuf page;
    LogCapture log;
    interface_token_refusal(&page, connection, "/save");
    std::string shown(page.data, page.size);
    EXPECT_NE(shown.find("Nothing was changed"), std::string::npos) << shown;
    // The refusal must not show the token it was expecting, since whoever reads the page could
    // then send it.
    EXPECT_EQ(shown.find("abc123"), std::string::npos) << shown;
    EXPECT_TRUE(log.has("[IP: 192.0.2.7] web interface change without a valid form token refused (/save)"))
        << log.all();
    Filebuf input;
    interface_token_input(&input, connection);
    // The field is named "token", the same parameter interface_token_valid() reads, so a form
    // holding this input passes the check when it is sent back.
    EXPECT_EQ(std::string(input.data, input.size), "<input type=\"hidden\" name=\"token\" value=\"abc123\">");
    connection_free(connection);
}
