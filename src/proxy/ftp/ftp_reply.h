// The FTP client's decisions over plain text: reply lines and their codes,
// the PASV reply's port, values that may go on the control connection, the
// listing's sort choice and the paths of a file and its directory.
#ifndef QUORVANEL_FTP_REPLY_H
#define QUORVANEL_FTP_REPLY_H
#include <string>

// Most bytes of a LIST answer read; a longer listing is cut there (the
// control connection is then not reused).
constexpr unsigned FTP_LISTING_MAX = 4 * 1024 * 1024;
// Most lines of one reply, and most replies skipped while waiting for a
// code: a server that talks on forever does not hold the worker.
constexpr int FTP_REPLY_LINES_MAX = 256;
constexpr int FTP_REPLIES_SKIPPED_MAX = 32;

struct FtpReplyLine {
    int code = 0;      // the leading number as atoi reads it; 0 without digits
    bool last = true;  // false for the "123-" lines of a multi-line reply
};
FtpReplyLine ftp_reply_line_parse(const char* line);

// The port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply; -1 when the reply has
// no "(" or not six numbers of one byte each.
int ftp_pasv_port(const char* reply);

// True when the text may be sent inside one command (no CR or LF).
bool ftp_text_sendable(const std::string& text);

struct FtpSort {
    int order = 0;  // 0 ascending, 1 descending
    int field = 0;  // DirSortField; 0 keeps the server's order
};
// The form's "order" and "field" when both are given and valid, else the
// section's defaults.
FtpSort ftp_sort_choose(const std::string& order, const std::string& field, int default_order, int default_field);

// "/pub/a.txt" -> "/pub/" and "a.txt".
std::string ftp_path_parent(const std::string& path);
std::string ftp_path_leaf(const std::string& path);

#endif
