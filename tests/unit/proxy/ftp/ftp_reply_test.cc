// The FTP client's text decisions: reply codes and multi-line replies, the
// PASV port (odd replies refused), control-line safety, sort choice, paths.
#include "ftp_reply.h"
#include "dirlist.h"
#include <gtest/gtest.h>

TEST(FtpReply, LineCodesAndContinuations) {
    struct Case {
        const char* line;
        int code;
        bool last;
    } cases[] = {
        {"220 ready\r\n", 220, true},     {"230-Welcome\r\n", 230, false}, {"230 done\r\n", 230, true},
        {" continued text\r\n", 0, true}, {"hello\r\n", 0, true},          {"550\r\n", 550, true},
        {"12-x\r\n", 12, true},
    };
    for (const Case& c : cases) {
        FtpReplyLine reply = ftp_reply_line_parse(c.line);
        EXPECT_EQ(reply.code, c.code) << c.line;
        EXPECT_EQ(reply.last, c.last) << c.line;
    }
}

TEST(FtpReply, PasvPortOnlyFromSixByteNumbers) {
    struct Case {
        const char* reply;
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,195,80).\r\n", 195 * 256 + 80},
        {"227 Entering Passive Mode (10,1,2,3,0,21)\r\n", 21},
        {"227 Entering Passive Mode 127,0,0,1,195,80\r\n", -1},
        {"227 Entering Passive Mode (127,0,0,1,195)\r\n", -1},
        {"227 Entering Passive Mode (127,0,0,1,195,80,1)\r\n", -1},
        {"227 Entering Passive Mode (127,0,0,1,300,80)\r\n", -1},
        {"227 Entering Passive Mode (a,b,c,d,e,f)\r\n", -1},
        {"227 Entering Passive Mode (127,0,0,1,0,0)\r\n", -1},
        {"227 (\r\n", -1},
        {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ftp_pasv_port(c.reply), c.port) << c.reply;
    EXPECT_EQ(ftp_pasv_port(nullptr), -1);
}

TEST(FtpReply, ValuesWithLineBreaksAreNotSendable) {
    EXPECT_TRUE(ftp_text_sendable("/pub/a b.txt"));
    EXPECT_FALSE(ftp_text_sendable("/pub\r\nDELE x"));
    EXPECT_FALSE(ftp_text_sendable("name\n"));
}

TEST(FtpReply, SortChoiceNeedsBothFormValues) {
    struct Case {
        const char* order;
        const char* field;
        int order_want, field_want;
    } cases[] = {
        {"descending", "size", 1, DIR_SORT_SIZE}, {"ascending", "name", 0, DIR_SORT_NAME},
        {"ascending", "date", 0, DIR_SORT_DATE},  {"", "size", 1, DIR_SORT_DATE},
        {"descending", "", 1, DIR_SORT_DATE},     {"sideways", "name", 1, DIR_SORT_DATE},
    };
    for (const Case& c : cases) {
        FtpSort sort = ftp_sort_choose(c.order, c.field, 1, DIR_SORT_DATE);
        EXPECT_EQ(sort.order, c.order_want) << c.order << " " << c.field;
        EXPECT_EQ(sort.field, c.field_want) << c.order << " " << c.field;
    }
}

TEST(FtpReply, PathParentAndLeaf) {
    EXPECT_EQ(ftp_path_parent("/pub/a.txt"), "/pub/");
    EXPECT_EQ(ftp_path_leaf("/pub/a.txt"), "a.txt");
    EXPECT_EQ(ftp_path_parent("/a.txt"), "/");
    EXPECT_EQ(ftp_path_leaf("/a.txt"), "a.txt");
}
