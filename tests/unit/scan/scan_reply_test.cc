// The scanners' replies as plain data: clamd's session lines, Kaspersky's
// numbered lines, Sophie's answers, F-Prot's option text and XML reports,
// short and cut replies included.
#include "scan_reply.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// The expected name begins after the session number, the word stream and however many colons
// follow, and ends before FOUND, so "3:: stream::: Odd.Name FOUND" still gives "Odd.Name". The OK
// word is matched in either case. A line with neither word is an error, never clean.
TEST(ClamavReply, SessionLines) {
    struct Case {
        const char* line;
        ScanVerdict verdict;
        const char* virus;
    } cases[] = {
        {"1: stream: OK\n", SCAN_CLEAN, ""},
        {"12: stream: ok\n", SCAN_CLEAN, ""},
        // The name alone: no status word, no line end to split a log record.
        {"2: stream: Test.File.UNOFFICIAL FOUND\n", SCAN_VIRUS, "Test.File.UNOFFICIAL"},
        {"2: stream: Eicar-Signature FOUND\r\n", SCAN_VIRUS, "Eicar-Signature"},
        {"3:: stream::: Odd.Name FOUND\n", SCAN_VIRUS, "Odd.Name"},
        // An error of the daemon is no virus.
        {"4: stream: lstat() failed: No such file. ERROR\n", SCAN_ERROR, ""},
        {"5: INSTREAM size limit exceeded. ERROR\n", SCAN_ERROR, ""},
        {"", SCAN_ERROR, ""},
        {"1: stream\n", SCAN_ERROR, ""},
    };
    for (const Case& c : cases) {
        ScanReply reply = clamav_reply_parse(c.line);
        EXPECT_EQ(reply.verdict, c.verdict) << c.line;
        EXPECT_EQ(reply.virus, c.virus) << c.line;
    }
    // A null line gets the same verdict as an empty one.
    EXPECT_EQ(clamav_reply_parse(nullptr).verdict, SCAN_ERROR);
}

// The leading number alone picks the step: 201, 321 and 325 mean read on, 322 brings a name, and
// 220 and 230 are the verdicts. Text without a known number is unknown, which keeps an unexpected
// line from passing as clean.
TEST(KasperskyReply, StepsAndNames) {
    struct Case {
        const char* line;
        KasperskyStep step;
    } cases[] = {
        {"201 ready\r\n", KASPERSKY_NEXT},
        {"321 x\r\n", KASPERSKY_NEXT},
        {"325\r\n", KASPERSKY_NEXT},
        {"322 EICAR /tmp/qv1\r\n", KASPERSKY_NAME},
        {"220 clean\r\n", KASPERSKY_CLEAN},
        {"230 infected\r\n", KASPERSKY_INFECTED},
        {"500 what\r\n", KASPERSKY_UNKNOWN},
        {"hello\r\n", KASPERSKY_UNKNOWN},
        {"", KASPERSKY_UNKNOWN},
    };
    for (const Case& c : cases) EXPECT_EQ(kaspersky_step(c.line), c.step) << c.line;

    struct Name {
        const char* line;
        const char* name;
    } names[] = {
        {"322 EICAR-Test /tmp/qv1\r\n", "EICAR-Test"},
        {"322:Worm.X\r\n", "Worm.X"},
        // Short lines end before any name: nothing is read past them.
        {"322", ""},
        {"322 ", ""},
        {"322\n", ""},
        {"322 ", ""},
    };
    // A name runs from the separator, a space or a colon, to the next space or line end, so the
    // path after "EICAR-Test" is dropped.
    for (const Name& n : names) EXPECT_EQ(kaspersky_virus_name(n.line), n.name) << n.line;
    // A name of 300 characters is cut to 127 rather than refused.
    EXPECT_EQ(kaspersky_virus_name(("322 " + std::string(300, 'v')).c_str()).size(), 127u);
}

// The transport changes the meaning of a reply: -2 is clean from the local socket but an error
// over TCP. A leading 1 is a virus even when no name follows, and an empty reply is an error on
// both.
TEST(SophieReply, LocalAndTcp) {
    struct Case {
        const char* reply;
        bool tcp;
        ScanVerdict verdict;
        const char* virus;
    } cases[] = {
        {"1:Troj/Test-A", false, SCAN_VIRUS, "Troj/Test-A"},
        {"1:Troj/Test-A\n", true, SCAN_VIRUS, "Troj/Test-A"},
        {"1", false, SCAN_VIRUS, ""},  // short: no name, nothing read past it
        {"1", true, SCAN_VIRUS, ""},
        {"0", false, SCAN_CLEAN, ""},
        {"-1", false, SCAN_ERROR, ""},
        {"-2", false, SCAN_CLEAN, ""},
        {"-2\n", true, SCAN_ERROR, ""},
        {"0\n", true, SCAN_CLEAN, ""},
        {"", false, SCAN_ERROR, ""},
        {"", true, SCAN_ERROR, ""},
    };
    // The transport is part of the message because the same reply text occurs in rows for both.
    for (const Case& c : cases) {
        ScanReply reply = sophie_reply_parse(c.reply, c.tcp);
        EXPECT_EQ(reply.verdict, c.verdict) << c.reply << " tcp " << c.tcp;
        EXPECT_EQ(reply.virus, c.virus) << c.reply;
    }
}

// Options come out in a fixed order, each followed by an encoded space, the last one included. 2 |
// 32 gives packed and onlymacro; 63 sets all six. The depth is used only with bit 1, so bits 0
// with depth 5 give the empty text.
TEST(FprotOptions, BitOrder) {
    struct Case {
        int bits;
        int depth;
        const char* text;
    } cases[] = {
        {0, 5, ""},
        {1, 3, "-archive=3%20"},
        {2 | 32, 0, "-packed%20-onlymacro%20"},
        {63, 2, "-archive=2%20-packed%20-ai%20-noheur%20-nomacro%20-onlymacro%20"},
    };
    for (const Case& c : cases) EXPECT_EQ(fprot_options(c.bits, c.depth), c.text) << c.bits;
}

// `infected` follows the summary text in either case, while `detected` says only that the element
// is there, so an empty one sets it and leaves the name empty. A wrong root or a missing summary
// means not parsed; an empty summary is parsed and not infected.
TEST(FprotReport, Reports) {
    // A report nested deeper than any real one is not read at all.
    std::string nested_reply = "<fprot-results><summary>infected</summary>";
    // Tags are opened and closed in equal number, so the text is well formed and only its depth
    // can get it refused. The summary before them says infected, yet the row expects false:
    // nothing is kept from a refused report.
    for (int i = 0; i < 2000; i++) nested_reply += "<a>";
    for (int i = 0; i < 2000; i++) nested_reply += "</a>";
    nested_reply += "</fprot-results>";
    // The last row points into nested_reply, which must stay unchanged until the loop is done.
    struct Case {
        const char* xml;
        bool parsed, infected, detected;
        const char* virus;
    } cases[] = {
        {"<fprot-results><summary>clean</summary></fprot-results>", true, false, false, ""},
        {"<fprot-results><summary>INFECTED</summary><detected><name>W32/Test</name></detected></fprot-results>", true,
         true, true, "W32/Test"},
        {"<fprot-results><summary>infected</summary></fprot-results>", true, true, false, ""},
        {"<fprot-results><summary>infected</summary><detected/></fprot-results>", true, true, true, ""},
        {"<fprot-results><summary/></fprot-results>", true, false, false, ""},
        {"<?xml version=\"1.0\"?><!DOCTYPE fprot-results [ <!ELEMENT summary ANY> ]>"
         "<fprot-results><summary>infected</summary><detected><name>V</name></detected></fprot-results>",
         true, true, true, "V"},
        {"<other><summary>infected</summary></other>", false, false, false, ""},
        {"<fprot-results></fprot-results>", false, false, false, ""},
        {"not xml at all", false, false, false, ""},
        {"", false, false, false, ""},
        {nested_reply.c_str(), false, false, false, ""},
    };
    for (const Case& c : cases) {
        FprotReport report = fprot_report_parse(c.xml);
        EXPECT_EQ(report.parsed, c.parsed) << c.xml;
        EXPECT_EQ(report.infected, c.infected) << c.xml;
        EXPECT_EQ(report.detected, c.detected) << c.xml;
        EXPECT_EQ(report.virus, c.virus) << c.xml;
    }
}

}  // namespace
