#include "utf8.h"
#include <gtest/gtest.h>
#include <string>

// Every bound of the encoding, from both sides.
TEST(Utf8, ValidByTable) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ascii", "plain text", true},
        {"zero byte inside", std::string("a\0b", 3), true},
        {"U+007F", "\x7F", true},
        {"lone continuation 0x80", "\x80", false},
        {"lone continuation 0xBF", "\xBF", false},
        {"over-long two bytes C0", "\xC0\xAF", false},
        {"over-long two bytes C1", "\xC1\xBF", false},
        {"U+0080", "\xC2\x80", true},
        {"U+00E9", "Caf\xC3\xA9", true},
        {"Latin-1 letter", "Caf\xE9", false},
        {"Latin-1 letter before ASCII", "\xE9t\xE9", false},
        {"U+07FF", "\xDF\xBF", true},
        {"two-byte lead cut short", "\xC3", false},
        {"two-byte lead before ASCII",
         "\xC3"
         "a",
         false},
        {"over-long three bytes", "\xE0\x9F\xBF", false},
        {"U+0800", "\xE0\xA0\x80", true},
        {"U+D7FF", "\xED\x9F\xBF", true},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"U+E000", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"three-byte lead cut short", "\xE2\x82", false},
        {"three bytes, second not a continuation", "\xE2\x28\xA1", false},
        {"over-long four bytes", "\xF0\x8F\xBF\xBF", false},
        {"U+10000", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"U+110000", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"four-byte lead cut short", "\xF0\x9F\x98", false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false},
        {"FE", "\xFE", false},
        {"FF", "\xFF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_valid(c.text), c.valid) << c.what;
}

TEST(Utf8, Latin1BytesBecomeTheirCharacters) {
    struct Case {
        std::string latin1;
        std::string utf8;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\x7F", "\x7F"},
        {"\x80", "\xC2\x80"},
        {"Caf\xE9", "Caf\xC3\xA9"},
        {"\xBF\xC0", "\xC2\xBF\xC3\x80"},
        {"\xFF", "\xC3\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_from_latin1(c.latin1), c.utf8);
        EXPECT_TRUE(utf8_valid(utf8_from_latin1(c.latin1)));
    }
}

// A text is shown as it is when it is UTF-8 (so a UTF-8 text that happens to
// read as Latin-1 too is not converted twice), else read as Latin-1.
TEST(Utf8, ShownTextIsUtf8EitherWay) {
    EXPECT_EQ(utf8_or_latin1("Caf\xC3\xA9"), "Caf\xC3\xA9");
    EXPECT_EQ(utf8_or_latin1("Caf\xE9"), "Caf\xC3\xA9");
    EXPECT_EQ(utf8_or_latin1("plain"), "plain");
    EXPECT_EQ(utf8_or_latin1("\xC3\xA9\xE9"), "\xC3\x83\xC2\xA9\xC3\xA9");
}

// What a configuration file declared in Latin-1 or windows-1252 holds, shown
// in UTF-8 and written back: each byte is one character, windows-1252's
// letters among 0x80 to 0x9F included (the five bytes it leaves unassigned
// stand for the controls of their value, as browsers read them).
TEST(Utf8, DeclaredEncodingsBothWays) {
    struct Case {
        TextEncoding encoding;
        std::string stored;
        std::string utf8;
    } cases[] = {
        {TEXT_LATIN1, "", ""},
        {TEXT_LATIN1, "plain", "plain"},
        {TEXT_LATIN1, "Cr\xE8me", "Cr\xC3\xA8me"},
        {TEXT_LATIN1, "\x7F\x80\x9F\xA0\xFF", "\x7F\xC2\x80\xC2\x9F\xC2\xA0\xC3\xBF"},
        {TEXT_WINDOWS_1252, "Cr\xE8me", "Cr\xC3\xA8me"},
        {TEXT_WINDOWS_1252, "\x80 5", "\xE2\x82\xAC 5"},
        {TEXT_WINDOWS_1252, "\x8A\x9F\x99", "\xC5\xA0\xC5\xB8\xE2\x84\xA2"},
        {TEXT_WINDOWS_1252, "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {TEXT_WINDOWS_1252, "\xA0\xFF", "\xC2\xA0\xC3\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8_from_encoding(c.stored, c.encoding), c.utf8);
        std::string back;
        EXPECT_TRUE(utf8_to_encoding(c.utf8, c.encoding, &back));
        EXPECT_EQ(back, c.stored);
    }
    // Undeclared, a text is kept as it is and shown as utf8_or_latin1 shows it.
    std::string kept;
    EXPECT_EQ(utf8_from_encoding("Caf\xE9", TEXT_AS_IS), "Caf\xC3\xA9");
    EXPECT_TRUE(utf8_to_encoding("\xE2\x82\xAC", TEXT_AS_IS, &kept));
    EXPECT_EQ(kept, "\xE2\x82\xAC");
}

// A character the declared encoding has no byte for cannot be written in it.
TEST(Utf8, CharactersADeclaredEncodingLacksAreRefused) {
    struct Case {
        TextEncoding encoding;
        std::string utf8;
    } cases[] = {
        {TEXT_LATIN1, "\xE2\x82\xAC"},                    // the euro sign: windows-1252 only
        {TEXT_LATIN1, "\xC5\x91"},                        // o with double acute, U+0151
        {TEXT_LATIN1, "ok \xC4\x80"},                     // U+0100, the first past Latin-1
        {TEXT_LATIN1, "\xF0\x9F\x98\x80"},                // past the basic plane
        {TEXT_WINDOWS_1252, "\xC5\x91"},                  // U+0151
        {TEXT_WINDOWS_1252, "\xC2\x80"},                  // U+0080, whose byte holds the euro
        {TEXT_WINDOWS_1252, "\xC2\x9F"},                  // U+009F, whose byte holds Y diaeresis
        {TEXT_WINDOWS_1252, "\xE2\x80\x9A\xE2\x80\x9B"},  // a low quote has a byte, U+201B none
        {TEXT_LATIN1, "Caf\xE9"},                         // not UTF-8 at all
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_FALSE(utf8_to_encoding(c.utf8, c.encoding, &out)) << c.utf8;
    }
}
