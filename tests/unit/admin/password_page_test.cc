// The "/password" page: its checks in order, the refusal of passwords the
// reader could not give back, arguments taken from a POST only, and a stored
// form that reads back with the key it was made with.
#include "password_page.h"
#include "cgimap.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "secret_obscuring.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A page nothing was written to may have null data and reads as empty text.
std::string text_of(const Filebuf& page) { return std::string(page.data ? page.data : "", page.size); }

// Undoes what password_page_answer() stored, using the same key, and returns the plain password. A
// failed read gives "-1", which no password in the table equals, so a failure shows up as a
// difference.
std::string read_back(const std::string& stored, const std::string& key) {
    std::vector<unsigned char> k = obscuring_key(key), out(OBSCURING_SECRET_BUFFER, 0);
    int n = quorvanel_deprivatise(reinterpret_cast<const unsigned char*>(stored.data()), k.data(), OBSCURING_IV,
                                  out.data(), (int)stored.size());
    // A negative count means failure and must not be used as a length; otherwise only the first n
    // bytes of the buffer are the password.
    return n < 0 ? "-1" : std::string(out.begin(), out.begin() + n);
}

// The cases with two faults fix the order of the checks. "Key-1" with differing passwords is
// reported for the key, so the characters come before the comparison. Anything not posted, or with
// an empty field, simply gets the form again. The length is looked at only for a valid key and
// equal passwords.
TEST(PasswordPage, ChecksInOrder) {
    // The limit from both sides: 767 bytes are stored and must read back whole, one more is
    // refused.
    const std::string longest(767, 'p'), too_long(768, 'p');
    const struct {
        const char* name;
        bool posted;
        // Letters, digits and the underscore pass in a key; a blank, a dash and bytes above 0x7f
        // do not.
        std::string key, password, confirmation;
        PasswordPageStep step;
    } cases[] = {
        {"not posted", false, "Key_1", "pw", "pw", PasswordPageStep::FORM},
        {"no key", true, "", "pw", "pw", PasswordPageStep::FORM},
        {"no password", true, "Key_1", "", "pw", PasswordPageStep::FORM},
        {"no confirmation", true, "Key_1", "pw", "", PasswordPageStep::FORM},
        {"key with a blank", true, "Key 1", "pw", "pw", PasswordPageStep::KEY_CHARACTERS},
        {"key with a dash, passwords differ", true, "Key-1", "pw", "px", PasswordPageStep::KEY_CHARACTERS},
        {"key above 0x7f", true, "Key\xc3\xa9", "pw", "pw", PasswordPageStep::KEY_CHARACTERS},
        {"passwords differ", true, "Key_1", "pw", "pW", PasswordPageStep::MISMATCH},
        {"passwords differ in length", true, "Key_1", "pw", "pw ", PasswordPageStep::MISMATCH},
        {"password the reader could not give back", true, "Key_1", too_long, too_long, PasswordPageStep::TOO_LONG},
        {"longest password", true, "Key_1", longest, longest, PasswordPageStep::STORED},
        {"one byte", true, "Key_1", "x", "x", PasswordPageStep::STORED},
    };
    for (const auto& c : cases) {
        PasswordPageAnswer answer = password_page_answer(c.posted, c.key, c.password, c.confirmation);
        EXPECT_EQ(answer.step, c.step) << c.name;
        if (answer.step == PasswordPageStep::STORED) {
            // The stored text is not compared here but read back, which proves that the key in the
            // page's field is enough to recover the password.
            EXPECT_EQ(read_back(answer.stored, c.key), c.password) << c.name;
        } else {
            // On every other step the stored text is empty, so a caller cannot show a half-made
            // result.
            EXPECT_EQ(answer.stored, "") << c.name;
        }
    }
}

// Stored forms are kept and read later, so the same key and password must go on giving the same
// text. The fixed result makes a change in the key handling or the cipher visible.
TEST(PasswordPage, SameInputSameStoredForm) {
    PasswordPageAnswer first = password_page_answer(true, "qv_test_key", "service-pw", "service-pw");
    EXPECT_EQ(first.stored, "e7ygRZUsDVVEZve7WZNgUs3dboqZ");
    EXPECT_EQ(password_page_answer(true, "qv_test_key", "service-pw", "service-pw").stored, first.stored);
    // The key is cut to 1022 characters, of which the cipher reads 16.
    std::string long_key = "qv_test_key" + std::string(2000, 'k');
    // "qv_test_key" has 11 characters, so the first 16 of the long key are that and five times
    // "k", which is the short key used for comparison.
    EXPECT_EQ(password_page_answer(true, long_key, "pw", "pw").stored,
              password_page_answer(true, "qv_test_keykkkkk", "pw", "pw").stored);
}

// Runs the page handler on a connection with a header, to check the method it looks at and the
// exact text it writes.
class PasswordPageHandler : public testing::Test {
protected:
    void SetUp() override {
        connection = connection_new();
        // Made on the heap, unlike a header on the stack, and therefore freed in TearDown() before
        // its connection.
        connection->header = header_new();
    }
    void TearDown() override {
        http_header_free(connection->header);
        connection_free(connection);
    }

    // Sends one request and returns the page. The method is set anew on the shared header each
    // time, so one test can call this repeatedly; form and page are new for every call.
    std::string page_for(const char* method, const char* arguments) {
        header_text_set(&connection->header->method, method);
        CGIMap form(arguments);
        Filebuf page;
        interface_page_password(&page, form, connection);
        return text_of(page);
    }

    CONNECTION_T* connection = nullptr;
};

// The start shared by the form and all answers, compared byte for byte.
const char PAGE_HEAD[] =
    "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n"
    "<table class=\"bigdialog\">\n"
    "<tr class=\"dialoghead\"><td colspan=\"2\">Generate Encrypted Password</td></tr>\n"
    "<tr class=\"entryfieldeven\"><td colspan=\"2\">";
// Marks where the introduction ends and the answer begins.
const char ANSWER_HEAD[] = "</td></tr>\n<table class=\"bigdialog\">\n<tr><td align=\"center\">\n";

// A GET shows the empty form even when it carries all three arguments, since a password in an
// address would be kept in histories and logs. A POST lacking the confirmation is treated the same
// way.
TEST_F(PasswordPageHandler, FormWithoutArgumentsOrWithoutAPost) {
    for (auto request : {std::make_pair("GET", ""), std::make_pair("GET", "active=Key_1&scode=pw&scode1=pw"),
                         std::make_pair("POST", "active=Key_1&scode=pw")}) {
        std::string text = page_for(request.first, request.second);
        // With position 0 rfind() matches at the very start only.
        EXPECT_EQ(text.rfind(PAGE_HEAD, 0), 0u) << request.first << " " << request.second;
        EXPECT_NE(text.find("<form action=\"password\" method=\"POST\">\n"), std::string::npos);
        EXPECT_NE(text.find("<tr><td>Password To Encrypt: </td><td><input type=\"password\" name=\"scode\" "
                            "value=\"\" size=\"80\">\n<tr> <td colspan=\"2\" class=\"entryfieldodd\"><b>Please be sure "
                            "that you are entering here the same password, that you have entered above.</b></td> "
                            "</tr><tr><td>Re-enter the Password: </td><td><input type=\"password\" name=\"scode1\" "
                            "value=\"\" size=\"80\">\n"),
                  std::string::npos);
        // The key field comes back empty, so what was sent is not repeated in the page.
        EXPECT_NE(text.find("name=\"active\" value=\"\" size=\"80\""), std::string::npos);
        std::string end = "</form></table>\n</td></tr></table>\n";
        // Compares the last characters of the page, which must be at least as long as this ending.
        EXPECT_EQ(text.substr(text.size() - end.size()), end);
        EXPECT_EQ(text.find("Key_1"), std::string::npos);
    }
}

// Covers an invalid key, where "%20" arrives as a blank, differing passwords, and a stored form
// that equals the one password_page_answer() gives for the same input.
TEST_F(PasswordPageHandler, AnswersOfAPost) {
    const struct {
        const char* arguments;
        const char* answer;
    } cases[] = {
        {"active=Key%201&scode=pw&scode1=pw",
         "Please use only <font><B>Alphanumeric Characters.</b></font>\n<BR><a href=\"/password\">Click here to try "
         "again.</a>\n"},
        {"active=Key_1&scode=pw&scode1=px",
         "The Entered <font><B>\"Password\"</b></font> and the <font><B>\"Confirm Password\"</b></font> fields do not "
         "match or, are empty.<BR><a href=\"/password\">Click here to try again.</a>\n"},
        {"active=qv_test_key&scode=service-pw&scode1=service-pw",
         "<table class=\"bigdialog\">\n<tr><td align=\"center\">\n<tr class=\"listeven\"><td align=\"center\" "
         "width=\"25%\">e7ygRZUsDVVEZve7WZNgUs3dboqZ</td></tr>\n</table></td></tr>\n"},
    };
    for (const auto& c : cases) {
        std::string text = page_for("POST", c.arguments);
        ASSERT_EQ(text.rfind(PAGE_HEAD, 0), 0u) << c.arguments;
        size_t head = text.find(ANSWER_HEAD);
        // Stops the test here if the marker is missing, because the position is used in the next
        // step.
        ASSERT_NE(head, std::string::npos) << text;
        // Everything behind the marker is compared, so nothing may follow the answer unnoticed.
        EXPECT_EQ(text.substr(head + strlen(ANSWER_HEAD)), c.answer) << c.arguments;
        EXPECT_EQ(text.find("<form"), std::string::npos);
    }
    // Built at run time because of its length. The temporary text behind c_str() lives until
    // page_for() has returned.
    std::string refused =
        page_for("POST", ("active=Key_1&scode=" + std::string(768, 'p') + "&scode1=" + std::string(768, 'p')).c_str());
    EXPECT_NE(refused.find("longer than <B>767 bytes</B>"), std::string::npos);
    // "listeven" is the class of the row that holds a stored form, so without it no result was
    // shown.
    EXPECT_EQ(refused.find("listeven"), std::string::npos);
    // The refused password must not be repeated in the answer.
    EXPECT_EQ(refused.find("ppp"), std::string::npos);
}

}  // namespace
