// The two readings of a response's status line: whether it names a protocol
// version at all ("NAME/x.y code"), and its first two words, the version and
// the status code. Done by hand because a response is parsed on every
// exchange and every cache hit; the results are those of the scanf
// patterns "%10[^/]/%c.%c %d" and "%10s %10s".
#ifndef QUORVANEL_STATUS_LINE_H
#define QUORVANEL_STATUS_LINE_H

struct StatusLineScan {
    bool versioned = false;  // a protocol name, a slash, two version characters and a number
    bool split = false;      // two words were found
    char version[11] = "";   // the first word, at most 10 characters
    char code[11] = "";      // the second, at most 10 characters
};

StatusLineScan status_line_scan(const char* line);

#endif
