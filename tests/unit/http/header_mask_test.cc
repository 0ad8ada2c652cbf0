// Header text bound for log lines: credentials show their scheme word and
// cookies their names, every other line as it was.
#include "header_mask.h"
#include <gtest/gtest.h>
#include <string>

TEST(HeaderMask, SecretsShowOnlyTheirSchemeOrNames) {
    struct Case {
        const char* text;
        const char* masked;
    };
    // The header name at the start of a line decides, in any letter case, so "Cookie:" inside
    // another header's value changes nothing. Cookie keeps each name, while Set-Cookie keeps just
    // the first and loses its attributes. A folded continuation goes with its header, and a line
    // without an ending gains none.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
         "GET / HTTP/1.1\r\nAuthorization: Basic\r\n\r\n"},
        {"proxy-authorization: Negotiate YIIGtoken\n", "proxy-authorization: Negotiate\n"},
        {"WWW-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n", "WWW-Authenticate: NTLM\r\n"},
        {"Cookie: sid=secret; theme=dark\r\n", "Cookie: sid; theme\r\n"},
        {"Set-Cookie: sid=secret; Path=/; HttpOnly\r\n", "Set-Cookie: sid\r\n"},
        {"set-cookie2: a=b\r\n", "set-cookie2: a\r\n"},
        {"Cookie: sid=secret\r\n\tmore=folded\r\nX-A: b\r\n", "Cookie: sid\r\nX-A: b\r\n"},
        {"X-Token-Note: Cookie: a=b\r\nHost: h\r\n", "X-Token-Note: Cookie: a=b\r\nHost: h\r\n"},
        {"Cookie: a=b", "Cookie: a"},
    };
    for (const Case& c : cases) EXPECT_EQ(header_text_mask(c.text), c.masked) << c.text;
}
