/*
 * Checks the string, array, conversion and hashing helpers, mostly by running tables of inputs
 * with their expected results. Results that come back on the heap belong to the test: single
 * strings go through a helper that copies and frees them, while null-terminated word arrays are
 * copied into vectors for comparison and released with array_free. Functions that write into a
 * caller's buffer are often given one prefilled with a marker, so a missing terminator or a write
 * too far shows up. The tests share no state and can run in any order.
 */
#include "filebuf.h"
#include "mem.h"
#include "misc.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The array ends at its null pointer. A null array also gives an empty vector, so a test that must
// tell the two apart checks the pointer first.
std::vector<std::string> to_vector(char** array) {
    std::vector<std::string> words;
    for (int i = 0; array && array[i]; i++) words.push_back(array[i]);
    return words;
}

// Takes ownership: the text is copied before the heap string is freed. Null turns into a visible
// "(null)", so it fails a comparison instead of crashing.
std::string take(char* heap) {
    std::string text = heap ? heap : "(null)";
    free(heap);
    return text;
}

using Words = std::vector<std::string>;

}  // namespace

// ---- bounded strings ------------------------------------------------------

TEST(Misc, StrncpyAlwaysTerminates) {
    struct Case {
        const char* src;
        unsigned n;
        const char* want;
    } cases[] = {
        {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"abc", 10, "abc"}, {"", 4, ""}, {"abcdef", 1, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        // No byte starts out as NUL, so a terminator found later was written by the call. The
        // largest size passed is 10, so the last of the 16 bytes must still be 'X'.
        memset(buf, 'X', sizeof buf);
        EXPECT_STREQ(s_strncpy(buf, c.src, c.n), c.want) << c.src << " " << c.n;
        EXPECT_EQ(buf[sizeof buf - 1], 'X') << "wrote past the result";
    }
    char buf[4] = "zz";
    s_strncpy(buf, nullptr, 1);  // size 1 never reads the source
    EXPECT_STREQ(buf, "");
}

// The size is that of the whole destination, terminator included, not the number of characters to
// add. With "ab" and size 4 there is room for one more character, giving "abx"; a destination
// already too long is cut, so "abcdef" becomes "abc".
TEST(Misc, StrncatBoundsTheWholeBuffer) {
    struct Case {
        const char* dest;
        const char* src;
        unsigned n;
        const char* want;
    } cases[] = {
        {"ab", "xyz", 4, "abx"}, {"ab", "xyz", 10, "abxyz"}, {"ab", "xyz", 1, ""},
        {"abcdef", "x", 4, "abc"}, {"", "xyz", 3, "xy"},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, 'X', sizeof buf);
        strcpy(buf, c.dest);
        EXPECT_STREQ(s_strncat(buf, c.src, c.n), c.want) << c.dest << "+" << c.src << " " << c.n;
    }
}

TEST(Misc, StrnlenStripAndLower) {
    EXPECT_EQ(s_strnlen(nullptr, 5), 0u);
    EXPECT_EQ(s_strnlen("abcdef", 0), 0u);
    EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
    EXPECT_EQ(s_strnlen("ab", 9), 2u);

    char a[] = "a-b-c";
    s_strip_char(a, '-', '_');
    EXPECT_STREQ(a, "a_b_c");
    char b[] = "key=value=x";
    // A replacement of 0 ends the string at the first '=', which leaves the key alone.
    s_strip_char(b, '=', 0);
    EXPECT_STREQ(b, "key");

    char c[] = "Content-TYPE 1";
    string_tolower(c);
    EXPECT_STREQ(c, "content-type 1");
}

TEST(Misc, StrcasestrMatchesWithoutCase) {
    const char* ct = "Content-Type";
    // The result points into the searched text: "Content-" is 8 characters long, so the match
    // starts at offset 8.
    EXPECT_EQ(s_strcasestr(ct, "TYPE"), ct + 8);
    EXPECT_EQ(s_strcasestr(ct, "content"), ct);
    EXPECT_EQ(s_strcasestr(ct, "length"), nullptr);
    EXPECT_EQ(s_strcasestr(ct, ""), ct);
    // An empty search text matches at the start of a non-empty string, but an empty string gives
    // null even then, unlike strstr.
    EXPECT_EQ(s_strcasestr("", ""), nullptr);
    EXPECT_EQ(s_strcasestr("", "a"), nullptr);
    EXPECT_EQ(s_strcasestr("ab", "abc"), nullptr);
}

TEST(Misc, StringAppend) {
    char* s = string_append(nullptr, "abc");
    // Each call may move the string, so the returned pointer replaces the old one and only the
    // last is freed.
    s = string_append(s, "");
    s = string_append(s, "def");
    EXPECT_EQ(take(s), "abcdef");
}

TEST(Misc, IsemptyAndIsip) {
    EXPECT_TRUE(isempty("", 10));
    EXPECT_TRUE(isempty(" \t\r\n ", 10));
    // Only the first 3 characters count, and the 'x' lies just behind them.
    EXPECT_TRUE(isempty("   x", 3));
    EXPECT_TRUE(isempty("x", 0));
    EXPECT_FALSE(isempty("  x ", 10));

    // Only the shape is tested: digits and exactly three dots. Ranges and empty parts are not
    // looked at, so "999.1..1" and "..." pass, while a trailing space fails.
    struct Case {
        const char* text;
        bool want;
    } cases[] = {
        {"10.0.0.1", true}, {"999.1..1", true}, {"1.2.3", false}, {"1.2.3.4.5", false},
        {"", false},        {"1.2.3.a", false}, {"...", true},    {"1.2.3.4 ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isip(c.text), c.want) << c.text;
}

TEST(Misc, SignedToUnsignedAndXpow) {
    unsigned char out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
    // escape. The result is the number of bytes stored; no terminator follows them, so out[2]
    // keeps its 7.
    EXPECT_EQ(signed_to_unsigned_char("\xff" "a", out), 2);
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 'a');
    EXPECT_EQ(out[2], 7);
    EXPECT_EQ(signed_to_unsigned_char("", out), 0);
    EXPECT_EQ(signed_to_unsigned_char(nullptr, out), 0);

    // The result is 2 to the given power, and negative powers give 1.
    EXPECT_EQ(xpow(-3), 1);
    EXPECT_EQ(xpow(0), 1);
    EXPECT_EQ(xpow(1), 2);
    EXPECT_EQ(xpow(20), 1048576);
}

// ---- string arrays ---------------------------------------------------------

TEST(Misc, StringBreak) {
    // Empty pieces are dropped, so "a,b,,c" gives three words. If nothing is left, as with "///",
    // the array still holds one empty string.
    struct Case {
        const char* text;
        char sep;
        Words want;
    } cases[] = {
        {"/a//b/", '/', {"a", "b"}},
        {"///", '/', {""}},
        {"", '/', {""}},
        {"abc", '/', {"abc"}},
        {"a,b,,c", ',', {"a", "b", "c"}},
        {" x  y ", ' ', {"x", "y"}},
    };
    for (const Case& c : cases) {
        char** parts = string_break(c.text, c.sep);
        EXPECT_EQ(to_vector(parts), c.want) << c.text;
        EXPECT_EQ(array_length(parts), (int)c.want.size());
        array_free(parts);
    }
    EXPECT_EQ(string_break(nullptr, '/'), nullptr);
}

TEST(Misc, ArrayLengthFreeAndMerge) {
    EXPECT_EQ(array_length(nullptr), 0);
    array_free(nullptr);
    EXPECT_EQ(take(array_merge(nullptr, ',')), "");
    char** parts = string_break("a b c", ' ');
    EXPECT_EQ(take(array_merge(parts, '/')), "a/b/c");
    EXPECT_EQ(array_length(parts), 3);  // unchanged by merging
    array_free(parts);
    char** one = string_break("", ' ');
    EXPECT_EQ(take(array_merge(one, ',')), "");
    array_free(one);
}

// Quotes group text without ending the word, so a"b c"d is the single word "ab cd"; an empty pair
// of quotes adds no word, and a tab does not separate words. A word is cut at 255 characters, with
// the rest skipped so that the next word still comes out whole.
TEST(Misc, CmdlineParse) {
    std::string long_word(300, 'w');
    struct Case {
        std::string text;
        Words want;
    } cases[] = {
        {"prog  \"a b\" 'c d' e\\ f", {"prog", "a b", "c d", "e f"}},
        {"x \"\" y", {"x", "y"}},
        {"    ", {}},
        {"", {}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"a\\\"b", {"a\\b"}},            // inside double quotes a backslash is ordinary
        {"'a\\\"b'", {"a\\\"b"}},          // inside single quotes both are ordinary
        {"\\\"quoted\\\"", {"\"quoted\""}},  // escaped quotes are literal
        {"tab\tstays", {"tab\tstays"}},
        {"end\\", {"end"}},                // trailing lone backslash is dropped
        {"'open quote", {"open quote"}},
        {long_word + " z", {std::string(255, 'w'), "z"}},
    };
    for (const Case& c : cases) {
        char** words = cmdline_parse(c.text.c_str());
        // Text without words gives an empty array, not null; to_vector would hide the difference.
        ASSERT_NE(words, nullptr);
        EXPECT_EQ(to_vector(words), c.want) << c.text;
        array_free(words);
    }
}

TEST(Misc, StackFreeFromAnyLine) {
    Filebuf buf;
    // Five bytes make three lines, so two steps along the list reach the last one.
    buf.Add("a\nb\nc", 5);
    STACK_T* list = buf.to_stack();
    ASSERT_NE(list, nullptr);
    stack_free(list->next->next);  // from the last line back to the first
    stack_free(nullptr);
}

// ---- text conversion -------------------------------------------------------

TEST(Misc, StringToHtml) {
    // The flags add up: 1 turns newlines into <br>, 2 added to it turns spaces into &nbsp;, and 4
    // puts a backslash before punctuation. Markup characters are escaped whatever the flags, as 5
    // shows.
    struct Case {
        const char* text;
        int flags;
        const char* want;
    } cases[] = {
        {"a<b &", 0, "a&lt;b &amp;"},
        {"\"x\" > y", 0, "&quot;x&quot; &gt; y"},
        {"a.b", 4, "a\\.b"},
        {"';.?/\\[]{}()+*|$", 4, "\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$"},
        {"a.b", 0, "a.b"},
        {"a b\nc", 3, "a&nbsp;b<br>c"},
        {"a\nb", 1, "a<br>b"},
        {"a\nb", 0, "a\nb"},
        {"x <y>\n", 5, "x &lt;y&gt;<br>"},
        {"", 1, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(take(string_to_html(c.text, c.flags)), c.want) << c.text;
}

// A space restarts the run and counts as its first character: in "ab cdef" at width 4 the space,
// c, d and e fill the run, so the break falls before f. A newline counts too, so at width 3
// "ab\ncd" gets its own <br> and then the one for the full run.
TEST(Misc, StringToHtmlBreaksLongWords) {
    struct Case {
        const char* text;
        int flags;
        int linelength;
        const char* want;
    } cases[] = {
        {"abcdefgh", 1, 4, "abcd<br>efgh<br>"},
        {"ab cdef", 1, 4, "ab cde<br>f"},
        {"abcdefgh", 3, 4, "abcdefgh"},  // breaks only with flags exactly 1
        {"abcdefgh", 1, 0, "abcdefgh"},
        {"abcdefgh", 1, -2, "abcdefgh"},
        {"ab\ncd", 1, 3, "ab<br><br>cd"},  // newlines do not reset the run
    };
    for (const Case& c : cases)
        EXPECT_EQ(take(string_to_html_width(c.text, c.flags, c.linelength)), c.want) << c.text;
}

TEST(Misc, StringToHtmlResultHasNoSpareCapacity) {
    // The result is a plain heap string that callers may keep or realloc.
    char* text = string_to_html("a&b", 0);
    text = static_cast<char*>(xrealloc(text, 4096));
    EXPECT_STREQ(text, "a&amp;b");
    free(text);
}

TEST(Misc, Filesize) {
    // The unit is chosen before rounding to one decimal, so 1048575 is still below the MB step and
    // prints as "1024.0 KB".
    struct Case {
        uint32_t bytes;
        const char* want;
    } cases[] = {
        {0, "0.0 B"},          {1023, "1023.0 B"},     {1024, "1.0 KB"},         {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"},
        {4294967295u, "4.0 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(take(filesize(c.bytes)), c.want) << c.bytes;
}

TEST(Misc, ModeParse) {
    // The results are Unix mode bits: "-rwsr-xr-x" gives 0x800 for set-user-ID plus 0x1ed, octal
    // 755. Text without the leading type character gives 0.
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"-rwsr-xr-x", 0x9ed}, {"drwxrwxrwt", 0x3ff}, {"drwxr-xr-x", 0x1ed}, {"-rw-r--r--", 0x1a4},
        {"-rwxr-Sr-x", 0x5ed}, {"-rwxr-sr-T", 0x1e4}, {"----------", 0},     {"rwxr-xr-x", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(mode_parse(c.text), c.want) << c.text;
}

TEST(Misc, Md5String) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const Case& c : cases) {
        // Room for 32 hex digits and the terminator.
        char out[33];
        memset(out, 'X', sizeof out);
        md5_string(c.text, out);
        EXPECT_STREQ(out, c.want) << c.text;
    }
}

// Stored objects are hashed by length: a NUL inside a body counts like any
// other byte.
TEST(Misc, Md5BytesCountsEveryByte) {
    // The explicit lengths keep the bytes behind the NUL. Cut to 3 bytes, the same data must give
    // the digest of "abc" from the test above.
    struct Case {
        std::string bytes;
        const char* want;
    } cases[] = {
        {std::string(), "d41d8cd98f00b204e9800998ecf8427e"},
        {std::string("abc\0def", 7), "a5e4d5963ae44c1f4bfb37b1a3d55a3c"},
        {std::string("abc\0def", 3), "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const Case& c : cases) {
        char out[33];
        memset(out, 'X', sizeof out);
        md5_bytes(c.bytes.data(), c.bytes.size(), out);
        EXPECT_STREQ(out, c.want) << c.bytes.size();
    }
}
